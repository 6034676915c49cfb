// The deploy drawer without the DOM: the device address check, the address
// found in the output of `ip a`, the drawer's runtime control, the status
// texts of the detection, and the retry offer after a device refused a
// locally signed update. Every text is plain text.

const str = (v) => (typeof v === 'string' ? v : '');
const names = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;

function isIpv4(host) {
  const m = IPV4.exec(host);
  return Boolean(m) && m.slice(1).every((g) => Number(g) <= 255);
}

function isHostName(host) {
  if (host.length > 253) return false;
  return host.split('.').every((label) => LABEL.test(label));
}

// Whether the text (surrounding whitespace ignored) is a device address the
// deploy accepts: a dotted IPv4 address or a host name, optionally followed
// by ":" and a port from 1 to 65535. No user part, no IPv6 literal, no
// blanks or shell characters.
export function isValidDeviceHost(text) {
  const value = str(text).trim();
  if (value === '' || value.length > 253) return false;
  let host = value;
  const colon = value.lastIndexOf(':');
  if (colon !== -1) {
    const port = value.slice(colon + 1);
    if (!/^\d{1,5}$/.test(port)) return false;
    const n = Number(port);
    if (n < 1 || n > 65535) return false;
    host = value.slice(0, colon);
    if (host === '') return false;
  }
  return isIpv4(host) || isHostName(host);
}

const GLOBAL_SCOPE = /scope\s+global/;
const INET = /inet\s+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\/\d+/;

// The device's global IPv4 address in the output of `ip a`, searched from
// the last line upwards so that the latest listing wins: { ip, iface } (the
// interface is the line's last word, "" when there is none), or null.
export function parseIpFromIpA(text) {
  const lines = str(text).split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i];
    if (!GLOBAL_SCOPE.test(line)) continue;
    const m = INET.exec(line);
    if (!m) continue;
    const words = line.trim().split(/\s+/);
    const last = words[words.length - 1] || '';
    return { ip: m[1], iface: last };
  }
  return null;
}

// The drawer's runtime control for the project's runtimes and the selected
// runtime: { kind: "list", options, value } with several runtimes, else
// { kind: "text", text }.
export function runtimeControl(runtimes, selected) {
  const list = names(runtimes);
  if (list.length > 1) return { kind: 'list', options: list, value: selected && list.includes(selected) ? selected : list[0] };
  return { kind: 'text', text: selected || list[0] || '\u2014' };
}

// The runtime a deploy uses: the list's value when the list shows one, else
// the selected runtime, else the project's first runtime, else null.
export function chosenRuntime(listValue, selected, runtimes) {
  return str(listValue) || str(selected) || names(runtimes)[0] || null;
}

// The runtime the re-seeded list keeps after the project's runtimes
// changed: the drawer's own choice, the selected runtime or the first
// runtime, each only when still listed.
export function reseededRuntime(runtimes, drawerChoice, selected) {
  const list = names(runtimes);
  if (drawerChoice && list.includes(drawerChoice)) return drawerChoice;
  if (selected && list.includes(selected)) return selected;
  return list[0] || null;
}

export const DETECT_TITLE_CONNECTED = 'Detect the device IP from the connected serial session (sends `ip a`)';
export const DETECT_TITLE_NONE = 'Open a serial tab in the Terminal section to auto-detect the IP';
export const OPEN_STATUS = 'Updates the runtime on a device over the local network.';
export const NO_SERIAL = 'No serial connection. Open a serial tab in the Terminal section, or enter the IP manually.';
export const ASKING = 'Asking the device for its IP (ip a)…';
export const NOT_FOUND = 'Couldn’t find an IP in the device output — is it booted and logged in? Enter it manually.';
export const RETRY_STATUS = 'The device rejected the locally signed update. Sign via Connect is now enabled; click Deploy to retry.';

// The detection's status line for what `ip a` gave.
export function detectedText(found) {
  if (!found) return NOT_FOUND;
  return found.iface ? `Detected ${found.ip} on ${found.iface}.` : `Detected ${found.ip}.`;
}

// The checks of a submitted deploy, in order: the error text, or null.
export function submitError({ running, device, runtime }) {
  if (running) return 'A run is already in progress for this project.';
  if (!isValidDeviceHost(device)) return 'Enter a valid IP address or hostname.';
  if (!runtime) return 'No runtime to deploy.';
  return null;
}

const OFFER_LINE = '(the device rejected the locally signed update; it likely only trusts updates signed via Connect. '
  + 'Retry with "Sign via Connect" enabled.)\n';
const NO_KEY_LINE = '(the device rejected the locally signed update; it may only trust Connect-signed updates, '
  + 'but this runtime has no Connect signing key configured in lunaric.yaml)\n';

// The retry decision for a deploy's bookkeeping `d` once it is known to
// have failed or been refused: null when nothing happens (no deploy, an
// offer already made, already signed through Connect, not both failed and
// refused); else { offer, line } with the dim line for the run output.
// The caller marks the offer made.
export function retryDecision(d, signCapable) {
  if (!d || d.retryOffered || d.connectSign === true) return null;
  if (!d.failed || !d.sigRejected) return null;
  return signCapable ? { offer: true, line: OFFER_LINE } : { offer: false, line: NO_KEY_LINE };
}
