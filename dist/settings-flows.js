// The Settings pane's actions: which commands run, in what order and with
// which texts, for the VM sizing, the disk, the paths, the terminal and the
// CLI fields. No DOM here: each flow takes the page's `invoke`, a timer
// source and the callbacks that write into the page, so the rules can be
// run without a window.
import {
  binarySavedText, chosenFolder, debounce, errorText, growState, hibernateEntry, hibernateText, memoryText, snapDisk,
} from './settings-model.js';

export const SAVE_DELAY_MS = { cpus: 250, memory: 250, disk: 250, hibernate: 500, cliOverride: 350, cliBinary: 300 };
export const STATUS_CLEAR_MS = 4000;

const defaultTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
};

// Reads a view and renders it; when reads overlap, only the answer to the
// latest read is rendered, so an older answer never replaces a newer one.
export function createRefresher({ load, render, onError }) {
  let issued = 0;
  return async function refresh() {
    const ticket = ++issued;
    let view;
    try {
      view = await load();
    } catch (err) {
      onError(err);
      return false;
    }
    if (ticket !== issued) return false;
    try {
      render(view);
    } catch (err) {
      onError(err);
      return false;
    }
    return true;
  };
}

// ---- Virtual machine card ----------------------------------------------------

// CPU and memory: each slider movement is saved 250 ms after the last one;
// Apply sends the sliders' current values itself (dropping any save still
// waiting) and then restarts the VM.
export function createVmSizing({ invoke, showActionError, timers = defaultTimers }) {
  let cpus = 4;
  let memoryMib = 4096;
  const saveCpus = debounce((value) => {
    invoke('set_vm_cpus', { cpus: value }).catch((err) => showActionError(`VM CPU set failed: ${errorText(err)}`));
  }, SAVE_DELAY_MS.cpus, timers);
  const saveMemory = debounce((value) => {
    invoke('set_vm_memory_mib', { memoryMib: value })
      .catch((err) => showActionError(`VM memory set failed: ${errorText(err)}`));
  }, SAVE_DELAY_MS.memory, timers);
  return {
    // Values shown from a view; nothing is saved.
    load(values) {
      cpus = values.cpus;
      memoryMib = values.memoryMib;
    },
    cpuInput(value) {
      cpus = value;
      saveCpus(value);
      return String(value);
    },
    memoryInput(value) {
      memoryMib = value;
      saveMemory(value);
      return memoryText(value);
    },
    // onStart gets the status text shown while the restart is asked for.
    // Resolves to { ok, status } with the status line's final text.
    async apply(onStart) {
      const c = cpus;
      const m = memoryMib;
      saveCpus.cancel();
      saveMemory.cancel();
      onStart(`Applying ${c} cpu / ${memoryText(m)}…`);
      try {
        await invoke('set_vm_cpus', { cpus: c });
        await invoke('set_vm_memory_mib', { memoryMib: m });
        await invoke('vm_restart');
        return { ok: true, status: 'Restart requested.' };
      } catch (err) {
        return { ok: false, status: `Failed: ${errorText(err)}` };
      }
    },
  };
}

// The hibernate field: the entry as whole seconds, saved 500 ms after the
// last edit. setStatus writes the field's own status line.
export function createHibernateField({ invoke, showActionError, setStatus, timers = defaultTimers }) {
  const save = debounce((secs) => {
    invoke('set_vm_hibernate_after_secs', { hibernateAfterSecs: secs }).then(
      () => setStatus('Saved (applies on next vm start).'),
      (err) => {
        setStatus(`Failed: ${errorText(err)}`);
        showActionError(`Hibernate timeout set failed: ${errorText(err)}`);
      },
    );
  }, SAVE_DELAY_MS.hibernate, timers);
  return {
    // Returns the value read from the entry and its text.
    input(text) {
      const secs = hibernateEntry(text);
      save(secs);
      return { value: secs, text: hibernateText(secs) };
    },
  };
}

// The disk slider: never below the image's size on disk; the target is
// saved 250 ms after the last movement.
export function createDiskControl({ invoke, showActionError, timers = defaultTimers }) {
  let floor = 8;
  const save = debounce((gib) => {
    invoke('set_vm_disk_size_gib', { diskSizeGib: gib })
      .catch((err) => showActionError(`VM disk target set failed: ${errorText(err)}`));
  }, SAVE_DELAY_MS.disk, timers);
  return {
    floor: () => floor,
    load(newFloor) {
      floor = newFloor;
    },
    // Returns the value the slider takes, its text and the Grow state.
    input(raw) {
      const value = snapDisk(raw, floor);
      save(value);
      return { value, text: `${value} GiB`, grow: growState(value, floor) };
    },
    growState: (value) => growState(value, floor),
  };
}

// Grow: status lines around vm_grow_var_disk; a re-read after success.
export async function growDisk({ invoke, target, setStatus, refresh }) {
  setStatus(`Growing to ${target} GiB & restarting…`);
  try {
    await invoke('vm_grow_var_disk', { targetGib: target });
  } catch (err) {
    setStatus(`Disk grow failed: ${errorText(err)}`);
    return false;
  }
  setStatus(`Grew to ${target} GiB. VM restarting.`);
  await refresh();
  return true;
}

export const RESET_CONFIRM = Object.freeze({
  title: 'Reset /var?',
  message: 'This wipes the VM\'s persistent /var and re-deploys it from the artifact baseline. '
    + 'The VM is stopped and stays stopped until you start it again.',
  confirmLabel: 'Reset /var',
  danger: true,
});

// Reset /var: asks first; a cancelled question changes nothing. setBusy
// disables the button for the command's duration.
export async function resetVar({ confirm, invoke, setStatus, setBusy, refresh }) {
  if (!(await confirm(RESET_CONFIRM))) return false;
  setBusy(true);
  setStatus('Resetting /var… (VM will stop)');
  try {
    await invoke('vm_reset_var');
  } catch (err) {
    setStatus(`Reset /var failed: ${errorText(err)}`);
    setBusy(false);
    return false;
  }
  setStatus('/var reset — start the VM to re-provision.');
  setBusy(false);
  await refresh();
  return true;
}

// ---- paths and terminal --------------------------------------------------------

// Choose…: the folder dialog, then the row's setter and a re-read. A
// cancelled dialog stores nothing and says nothing.
export async function choosePath({ open, invoke, row, refresh, showActionError }) {
  let answer;
  try {
    answer = await open({ directory: true, multiple: false, title: row.title });
  } catch (err) {
    showActionError(`Folder picker failed: ${errorText(err)}`);
    return false;
  }
  const folder = chosenFolder(answer);
  if (folder === null) return false;
  try {
    await invoke(row.command, { path: folder });
  } catch (err) {
    showActionError(`${row.setFailed}${errorText(err)}`);
    return false;
  }
  await refresh();
  return true;
}

export async function resetPath({ invoke, row, refresh, showActionError }) {
  try {
    await invoke(row.command, { path: null });
  } catch (err) {
    showActionError(`${row.resetFailed}${errorText(err)}`);
    return false;
  }
  await refresh();
  return true;
}

export async function setTerminal({ invoke, value, refresh, showActionError }) {
  try {
    await invoke('set_preferred_terminal', { bundlePath: value ? value : null });
  } catch (err) {
    showActionError(`Set terminal failed: ${errorText(err)}`);
    return false;
  }
  await refresh();
  return true;
}

// The installed terminals, asked for once; asked again while the list is
// empty. Overlapping asks share one call.
export function createTerminalList({ invoke, logError }) {
  let cached = [];
  let inflight = null;
  return function terminals() {
    if (cached.length) return Promise.resolve(cached);
    if (!inflight) {
      inflight = Promise.resolve()
        .then(() => invoke('list_terminals'))
        .then((list) => (Array.isArray(list) ? list : []), (err) => {
          logError(err);
          return [];
        })
        .then((list) => {
          cached = list;
          inflight = null;
          return list;
        });
    }
    return inflight;
  };
}

// ---- CLI cards ------------------------------------------------------------------

// The environment override fields: each key's text is saved 350 ms after
// its last keystroke (empty as null); Clear sends null at once and drops a
// save of that key still waiting.
export function createCliOverrides({ invoke, showActionError, timers = defaultTimers }) {
  const savers = new Map();
  const saverFor = (key) => {
    if (!savers.has(key)) {
      savers.set(key, debounce((text) => {
        invoke('set_cli_env_override', { key, value: text === '' ? null : text })
          .catch((err) => showActionError(`Save ${key} failed: ${errorText(err)}`));
      }, SAVE_DELAY_MS.cliOverride, timers));
    }
    return savers.get(key);
  };
  return {
    // Returns whether Clear is enabled for the text.
    input(key, text) {
      saverFor(key)(text);
      return text !== '';
    },
    clear(key) {
      savers.get(key)?.cancel();
      return invoke('set_cli_env_override', { key, value: null })
        .then(() => true, (err) => {
          showActionError(`Clear ${key} failed: ${errorText(err)}`);
          return false;
        });
    },
  };
}

// The CLI binary field: saved 300 ms after the last keystroke, on Enter or
// when it loses the focus, the trimmed text (empty as null). A commit of
// the value already sent does nothing, so typing, then Enter, then leaving
// the field saves once; Enter asks again after a failed save. ui: setText,
// focus, setClear(enabled), setStatus(text, tone) with tone 'ok', 'error'
// or ''.
export function createBinaryField({ invoke, ui, timers = defaultTimers }) {
  let sent = null;
  let failed = false;
  let seq = 0;
  let clearTimer = null;
  let typingTimer = null;
  const stopTypingTimer = () => {
    if (typingTimer !== null) timers.clearTimeout(typingTimer);
    typingTimer = null;
  };
  const stopClearTimer = () => {
    if (clearTimer !== null) timers.clearTimeout(clearTimer);
    clearTimer = null;
  };
  const save = async (path) => {
    const mine = ++seq;
    sent = path;
    failed = false;
    try {
      await invoke('set_cli_binary_override', { path });
    } catch (err) {
      if (mine !== seq) return false;
      failed = true;
      stopClearTimer();
      ui.setStatus(`Failed: ${errorText(err)}`, 'error');
      return false;
    }
    if (mine !== seq) return true;
    ui.setClear(path !== null);
    stopClearTimer();
    ui.setStatus(binarySavedText(path), 'ok');
    clearTimer = timers.setTimeout(() => {
      clearTimer = null;
      ui.setStatus('', '');
    }, STATUS_CLEAR_MS);
    return true;
  };
  const normalize = (text) => {
    const t = String(text ?? '').trim();
    return t === '' ? null : t;
  };
  return {
    // A view's value; a focused field keeps what the user is typing.
    render(value, focused) {
      const path = typeof value === 'string' && value !== '' ? value : null;
      if (!focused) {
        ui.setText(path ?? '');
        sent = normalize(path);
        failed = false;
      }
      ui.setClear(path !== null);
      stopClearTimer();
      ui.setStatus('', '');
    },
    // A keystroke: the text is saved once the typing has paused.
    input(text) {
      stopTypingTimer();
      typingTimer = timers.setTimeout(() => {
        typingTimer = null;
        const path = normalize(text);
        if (path !== sent) save(path);
      }, SAVE_DELAY_MS.cliBinary);
    },
    // Leaving the field.
    blur(text) {
      stopTypingTimer();
      const path = normalize(text);
      return path === sent ? Promise.resolve(null) : save(path);
    },
    // Enter in the field.
    enter(text) {
      stopTypingTimer();
      const path = normalize(text);
      return path === sent && !failed ? Promise.resolve(null) : save(path);
    },
    clear() {
      stopTypingTimer();
      ui.setText('');
      ui.focus();
      return save(null);
    },
  };
}
