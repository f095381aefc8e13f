// Hub addresses as the drivers accept them: a host name or IP literal, with a port only where the
// hub allows one (Hue bridges and TRÅDFRI gateways; Nanoleaf controllers have fixed ports).
export type Driver = 'hue' | 'nanoleaf' | 'tradfri';

const label = /^(?!-)[A-Za-z0-9-]{1,63}(?<!-)$/;

function validHost(host: string): boolean {
  if (/^\d+(\.\d+){3}$/.test(host)) return host.split('.').every((part) => Number(part) <= 255 && String(Number(part)) === part);
  if (host.startsWith('[') && host.endsWith(']')) return /^[0-9A-Fa-f:.]+$/.test(host.slice(1, -1)) && host.includes(':');
  if (host.length > 253 || /^[\d.]+$/.test(host)) return false;
  return host.split('.').every((part) => label.test(part));
}

// The address as the ID's rest ("192.168.1.5", "bridge.local:8443"), or an error text.
export function checkHubAddress(driver: Driver, text: string): { address: string } | { error: string } {
  const address = text.trim();
  if (address === '') return { error: 'Enter the hub’s address.' };
  const portAt = address.startsWith('[') ? address.indexOf(']:') + 1 : address.lastIndexOf(':');
  const hasPort = portAt > 0 && (!address.startsWith('[') || address[portAt] === ':');
  const host = hasPort ? address.slice(0, portAt) : address;
  if (hasPort) {
    if (driver === 'nanoleaf') return { error: 'Nanoleaf controllers take no port: enter the address only.' };
    const port = address.slice(portAt + 1);
    if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) return { error: `“${port}” is not a port.` };
  }
  if (!validHost(host)) return { error: `“${host}” is not a host name or IP address.` };
  return { address };
}

// A TRÅDFRI gateway is addressed with its port; 5684 unless another is given.
export const tradfriId = (address: string): string =>
  /:\d+$/.test(address) && !address.endsWith(']') ? `tradfri:${address}` : `tradfri:${address}:5684`;
