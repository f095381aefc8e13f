// A lamp's colour triangle in CIE 1931 xy, with the same inside test and nearest-point search the
// hub drivers use, so the UI can say when a lamp will show a nearby colour instead.
import { xyDistance, type XY } from './color.ts';

export interface Gamut {
  label?: string;
  red: XY;
  green: XY;
  blue: XY;
}

interface Bounds {
  xMin: number;
  xMax: number;
  yMin: number;
  yMax: number;
}

const margin = 0.0001;

function boundsOf(g: Gamut): Bounds {
  return {
    xMin: Math.min(g.red.x, g.green.x, g.blue.x) - margin,
    xMax: Math.max(g.red.x, g.green.x, g.blue.x) + margin,
    yMin: Math.min(g.red.y, g.green.y, g.blue.y) - margin,
    yMax: Math.max(g.red.y, g.green.y, g.blue.y) + margin,
  };
}

const side = (p: XY, p1: XY, p2: XY): number => (p.x - p1.x) * (p2.y - p1.y) + (p.y - p1.y) * (p1.x - p2.x);

function distanceSquareToSegment(p: XY, p1: XY, p2: XY): number {
  const sqLength = (p2.x - p1.x) ** 2 + (p2.y - p1.y) ** 2;
  const dot = ((p.x - p1.x) * (p2.x - p1.x) + (p.y - p1.y) * (p2.y - p1.y)) / sqLength;
  if (dot < 0) return (p.x - p1.x) ** 2 + (p.y - p1.y) ** 2;
  if (dot <= 1) return (p1.x - p.x) ** 2 + (p1.y - p.y) ** 2 - dot * dot * sqLength;
  // Also a zero-length segment, whose dot product is NaN.
  return (p.x - p2.x) ** 2 + (p.y - p2.y) ** 2;
}

function atTheEdge(g: Gamut, p: XY): boolean {
  return (
    distanceSquareToSegment(p, g.red, g.green) <= 1e-8 ||
    distanceSquareToSegment(p, g.green, g.blue) <= 1e-8 ||
    distanceSquareToSegment(p, g.blue, g.red) <= 1e-8
  );
}

function containsWithin(g: Gamut, b: Bounds, p: XY): boolean {
  if (!(b.xMin <= p.x && p.x <= b.xMax && b.yMin <= p.y && p.y <= b.yMax)) return false;
  if (side(p, g.red, g.green) < 0 && side(p, g.green, g.blue) < 0 && side(p, g.blue, g.red) < 0) return true;
  return atTheEdge(g, p);
}

// An absent gamut contains every colour.
export function gamutContains(g: Gamut | null | undefined, p: XY): boolean {
  if (!g) return true;
  return containsWithin(g, boundsOf(g), p);
}

function refine(g: Gamut, wanted: XY, start: XY, reach: number, step: number): XY {
  let best = start;
  let bestDistance = xyDistance(wanted, best);
  for (let x = best.x - reach; x < best.x + reach; x += step) {
    for (let y = best.y - reach; y < best.y + reach; y += step) {
      const candidate = { x, y };
      const distance = xyDistance(wanted, candidate);
      if (atTheEdge(g, candidate) && distance < bestDistance) {
        best = candidate;
        bestDistance = distance;
      }
    }
  }
  return best;
}

// The colour itself when the lamp can show it, else the nearest point it can show.
export function gamutConform(g: Gamut | null | undefined, wanted: XY): XY {
  if (!g) return wanted;
  const b = boundsOf(g);
  if (containsWithin(g, b, wanted)) return wanted;
  let best: XY | undefined;
  let bestDistance = 0;
  for (let x = b.xMin; x < b.xMax; x += 0.001) {
    for (let y = b.yMin; y < b.yMax; y += 0.001) {
      const candidate = { x, y };
      if (!containsWithin(g, b, candidate)) continue;
      const distance = xyDistance(wanted, candidate);
      if (!best || distance < bestDistance) {
        best = candidate;
        bestDistance = distance;
      }
    }
  }
  if (best) return refine(g, wanted, refine(g, wanted, best, 0.001, 0.0002), 0.0001, 0.00003);
  // Too thin for the grid: walk toward the centroid, bounded for a degenerate triangle.
  const centroid = { x: (g.red.x + g.green.x + g.blue.x) / 3, y: (g.red.y + g.green.y + g.blue.y) / 3 };
  const step = { x: (centroid.x - wanted.x) / 5000, y: (centroid.y - wanted.y) / 5000 };
  let point = wanted;
  for (let i = 0; i < 5000; i++) {
    point = { x: point.x + step.x, y: point.y + step.y };
    if (containsWithin(g, b, point)) return point;
  }
  return centroid;
}
