// The processes of a run and their memory, read from /proc (Linux): shared by the
// benchmarks that measure the host's and the web engine's processes.
import fs from 'node:fs';

export const WEB_PROCESS_NAME = 'WebKitWebProces';
export const NETWORK_PROCESS_NAME = 'WebKitNetworkPr';

// Every process now running: pid -> { name, parent } (names cut at 15 characters by the kernel).
export function processTable() {
  const table = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      table.set(pid, { name: stat.slice(stat.indexOf('(') + 1, close), parent: stat.slice(close + 2).split(' ')[1] });
    } catch {
      // ended meanwhile
    }
  }
  return table;
}

// The application process and the WebKit processes it started, by role.
export function processesOf(hostPid) {
  const found = { host: [String(hostPid)], web: [], network: [] };
  for (const [pid, { name, parent }] of processTable()) {
    if (parent !== String(hostPid)) continue;
    if (name.startsWith(WEB_PROCESS_NAME)) found.web.push(pid);
    if (name.startsWith(NETWORK_PROCESS_NAME)) found.network.push(pid);
  }
  return found;
}

// A size field of /proc/PID/status (VmRSS, VmHWM, ...) in MiB; 0 once the process ended.
export function statusMB(pid, field) {
  try {
    const match = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// Starts a new peak (VmHWM) from the present resident size.
export function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}
