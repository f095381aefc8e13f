// Between phone and desktop widths a device's detail sits beside the list as a second pane, so
// the list stays in view and another card opens in its place.
const twoPaneQuery = '(min-width: 600px) and (max-width: 1024px)';

class Layout {
  twoPanes = $state(false);

  constructor() {
    const media = matchMedia(twoPaneQuery);
    this.twoPanes = media.matches;
    media.addEventListener('change', (event) => (this.twoPanes = event.matches));
  }
}

export const layout = new Layout();
