// What the Reference mode of the new-project sheet shows, as pure functions
// of the catalogue's view (a ReferencesView: references, is_fetching,
// last_error) and the sheet's selection. references-sheet.js puts the
// results into the page, always as text.

export const LOADING_REFERENCES = 'Loading references…';
export const NO_REFERENCES = 'No references found.';
export const PICK_REFERENCE = 'Pick a reference on the left to get started.';
export const LOADING_DESCRIPTION = 'Loading description…';
export const STALE_NOTICE = "Showing the last saved list. Couldn't refresh.";
export const REFRESH_TOOLTIP = 'Refetch the references list';
export const NAME_LABEL = 'Project name (edit to clone under a different name)';

const list = (v) => (Array.isArray(v) ? v : []);
const textOrNull = (v) => (typeof v === 'string' && v !== '' ? v : null);

// The sheet's state after a view (or an object carrying only `references`):
// the list it holds and the last error it remembers. A view with the key
// `last_error` replaces the error (null when null or empty); one without it
// leaves it as it was.
export function applyView(state, view) {
  const references = list(view?.references);
  const lastError = view && Object.prototype.hasOwnProperty.call(view, 'last_error')
    ? textOrNull(view.last_error)
    : (state?.lastError ?? null);
  return { references, lastError };
}

// What the list pane shows, tested in order:
//   { kind: 'loading', text }            fetching with an empty list
//   { kind: 'error', text }              an error and an empty list
//   { kind: 'empty', text }              an empty list
//   { kind: 'rows', notice }             the rows, under a notice { text, tooltip } after an error
export function listPane(view, state) {
  const { references, lastError } = state;
  if (view?.is_fetching === true && references.length === 0) return { kind: 'loading', text: LOADING_REFERENCES };
  if (lastError && references.length === 0) return { kind: 'error', text: lastError };
  if (references.length === 0) return { kind: 'empty', text: NO_REFERENCES };
  return { kind: 'rows', notice: lastError ? { text: STALE_NOTICE, tooltip: lastError } : null };
}

// One row of the list.
export function rowModel(ref, selectedName) {
  const name = String(ref?.name ?? '');
  let description = textOrNull(ref?.description);
  if (description === null) description = ref?.loading_description === true ? LOADING_DESCRIPTION : '';
  return {
    name,
    title: textOrNull(ref?.title) ?? name,
    language: textOrNull(ref?.language),
    description,
    topics: list(ref?.topics).slice(0, 3).map(String),
    active: selectedName !== null && selectedName !== undefined && name === selectedName,
  };
}

// The detail pane of the selected reference, or null when the selection is
// not in the list (the pane then reads PICK_REFERENCE).
export function detailModel(references, selectedName) {
  if (selectedName === null || selectedName === undefined) return null;
  const ref = list(references).find((r) => r?.name === selectedName);
  if (!ref) return null;
  const name = String(ref.name);
  let description = null;
  if (ref.loading_description === true) description = LOADING_DESCRIPTION;
  else description = textOrNull(ref.description);
  return {
    name,
    heading: textOrNull(ref.title) ?? name,
    language: textOrNull(ref.language),
    topics: list(ref.topics).map(String),
    description,
    bullets: list(ref.bullets).map(String),
  };
}

// The project name that Create uses: the field's trimmed value, or the
// reference's name when that is empty.
export function effectiveRefName(value, refName) {
  const typed = String(value ?? '').trim();
  return typed !== '' ? typed : String(refName ?? '');
}

// The path line under the name field; empty while no projects location is
// known.
export function refPathLine(location, name) {
  if (typeof location !== 'string' || location === '') return '';
  return `Created at ${location}/${name}`;
}

// What a refresh shows in the list pane: at its start "Loading references…"
// only over an empty list; after a rejected call "Could not fetch: {}" only
// while the list is still empty. null: the pane stays as it is.
export function refreshStartText(references) {
  return list(references).length === 0 ? LOADING_REFERENCES : null;
}

export function refreshFailureText(err, references) {
  if (list(references).length !== 0) return null;
  return `Could not fetch: ${errorText(err)}`;
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
