// What the sidebar's VM card shows for a VM state view.

const WORDS = {
  stopped: 'Stopped', starting: 'Starting', running: 'Running', paused: 'Hibernated', stopping: 'Stopping',
  error: 'Error',
};

export function vmCardView(view) {
  const kind = view && WORDS[view.kind] ? view.kind : 'stopped';
  const inFlight = kind === 'starting' || kind === 'stopping';
  const usable = kind === 'running' || kind === 'paused';
  const group = inFlight ? 'busy' : kind;
  const dot = inFlight ? 'busy' : kind === 'stopped' ? '' : kind;
  const tip = [];
  if (view && view.message) tip.push(String(view.message));
  if (view && view.pid) tip.push(`PID ${view.pid}`);
  if (view && view.started_at) {
    const when = new Date(view.started_at);
    tip.push(`Started ${Number.isNaN(when.getTime()) ? view.started_at : when.toLocaleString()}`);
  }
  if (!tip.length) {
    tip.push(kind === 'error' ? 'Check the Overview pane for details.'
      : inFlight ? 'One moment…' : 'The virtual machine is not running.');
  }
  return {
    kind,
    title: `VM ${WORDS[kind]}`,
    label: view && view.label ? String(view.label) : WORDS[kind],
    dot,
    group,
    tip,
    startLabel: kind === 'error' ? 'VM error — click to start' : 'Start VM',
    show: {
      start: !inFlight && !usable,
      wake: kind === 'paused',
      pause: kind === 'running',
      stop: usable,
      spinner: inFlight,
    },
  };
}
