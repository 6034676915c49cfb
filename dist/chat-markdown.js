// Markdown of the agent's replies turned into markup for a message body.
//
//   body.innerHTML = renderMarkdown(rawText);
//
// The chat page renders the whole raw text again on every streamed chunk, so
// the renderer is one pure function of its text: no state between calls, no
// failure, and half-finished markup (an unclosed "**" or code fence) simply
// shows as its literal characters until the closing marker arrives. Whatever
// it does not turn into markup is escaped, so the agent cannot inject markup.
//
// Supported: fenced and inline code, **bold**, *italic* and _italic_, links to
// web and mail addresses, headings, bulleted and numbered lists (one level),
// block quotes, rules, tables with column alignment, and paragraphs. Every
// scan is linear in the text: nothing backtracks over a long line.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// `text` with &, <, >, " and ' replaced by their character references.
export function escapeHTML(text) {
  return asText(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Markup for the body of an agent message; never throws.
export function renderMarkdown(text) {
  // Control characters SOH, STX and ETX mark the code placeholders below; the
  // agent's own ones are dropped so that its text cannot forge one.
  let s = asText(text).replace(/[\u0001-\u0003]/g, '');
  const fences = [];
  const inline = [];
  s = cutFences(s, fences);
  s = s.replace(/`([^`\n]+)`/g, (_, code) => {
    inline.push(code);
    return `\u0001I${inline.length - 1}\u0003`;
  });
  s = escapeHTML(s);
  s = s.replace(/\*\*([^*\n]+?)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/(^|[^*])\*([^*\n]+?)\*/g, '$1<em>$2</em>');
  s = s.replace(/(^|[^_])_([^_\n]+?)_/g, '$1<em>$2</em>');
  s = replaceLinks(s);
  s = buildBlocks(s.split('\n')).join('\n');
  s = s.replace(/\u0001I(\d+)\u0003/g, (whole, n) =>
    (Number(n) < inline.length ? `<code>${escapeHTML(inline[n])}</code>` : whole));
  s = s.replace(/\u0001F(\d+)\u0002/g, (whole, n) => {
    if (Number(n) >= fences.length) return whole;
    const { lang, code } = fences[n];
    const cls = lang ? ` class="lang-${escapeHTML(lang)}"` : '';
    return `<pre><code${cls}>${escapeHTML(code)}</code></pre>`;
  });
  return s;
}

function asText(value) {
  if (typeof value === 'string') return value;
  if (value === undefined || value === null) return '';
  try {
    return String(value);
  } catch {
    return '';
  }
}

const LANG_CHAR = /[A-Za-z0-9_.+-]/;

// Replaces each closed fence (three backticks, an optional language, an
// optional line feed, the code, three backticks) by a placeholder and records
// its language and code; the line feed just before the closing backticks is
// not part of the code. An unclosed fence stays as text.
function cutFences(s, fences) {
  let out = '';
  let from = 0;
  for (;;) {
    const open = s.indexOf('```', from);
    if (open < 0) break;
    let start = open + 3;
    while (start < s.length && LANG_CHAR.test(s[start])) start += 1;
    const lang = s.slice(open + 3, start);
    if (s[start] === '\n') start += 1;
    const close = s.indexOf('```', start);
    // No backticks are left after the opening: neither this fence nor any
    // later one can close.
    if (close < 0) break;
    let code = s.slice(start, close);
    if (code.endsWith('\n')) code = code.slice(0, -1);
    fences.push({ lang, code });
    out += `${s.slice(from, open)}\u0001F${fences.length - 1}\u0002`;
    from = close + 3;
  }
  return out + s.slice(from);
}

const TARGET_STOP = /[)\s]/g;
const LINK_SCHEME = /^(?:https?|mailto):/i;

// Replaces each "[text](target)" by a link that opens outside the app; the
// text has no "]" and the target neither ")" nor white space. Only web and
// mail targets become links: any other stays as the written text. Scans stay
// linear: a "[" whose next "]" does not lead to a link fails just as every "["
// before that "]" would, so the scan resumes after it, and the end of the
// last target scan is reused while later scans start before it.
function replaceLinks(s) {
  let out = '';
  let from = 0;
  let stopFrom = -1;
  let stop = -1;
  let at = s.indexOf('[');
  while (at >= 0) {
    const close = s.indexOf(']', at + 1);
    if (close < 0) break;
    let next = close + 1;
    const start = close + 2;
    if (close > at + 1 && s[close + 1] === '(') {
      if (start < stopFrom || start > stop) {
        TARGET_STOP.lastIndex = start;
        stop = TARGET_STOP.exec(s) ? TARGET_STOP.lastIndex - 1 : s.length;
        stopFrom = start;
      }
      if (stop > start && s[stop] === ')') {
        const target = s.slice(start, stop);
        if (LINK_SCHEME.test(target.trim())) {
          out += `${s.slice(from, at)}<a href="${target}" target="_blank" rel="noopener noreferrer">${s.slice(at + 1, close)}</a>`;
          from = stop + 1;
        }
        next = stop + 1;
      }
    }
    at = s.indexOf('[', next);
  }
  return out + s.slice(from);
}

const HEADING = /^(#{1,6})\s+([\s\S]+)$/;
const RULE = /^(?:-{3,}|\*{3,})$/;
const QUOTE = /^&gt;[ \t]?/;
const BULLET = /^\s*[-*+]\s+([\s\S]+)$/;
const NUMBERED = /^\s*\d+\.\s+([\s\S]+)$/;
const FENCE_LINE = /^\u0001F\d+\u0002$/;
const SEPARATOR_CELL = /^:?-{3,}:?$/;

// Cells of a table row: trimmed, one leading and one trailing "|" dropped,
// split at every "|", each cell trimmed.
function rowCells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

// A separator row ("|:---|---:|:---:|") has at least two cells of dashes with
// optional colons; it gives each column's alignment, or null when it is not one.
function separatorAligns(line) {
  if (line === undefined) return null;
  const cells = rowCells(line);
  if (cells.length < 2 || !cells.every((c) => SEPARATOR_CELL.test(c))) return null;
  return cells.map((c) => {
    const left = c.startsWith(':');
    const right = c.endsWith(':');
    if (left && right) return 'center';
    if (right) return 'right';
    if (left) return 'left';
    return '';
  });
}

function tableCell(tag, text, align) {
  const style = align ? ` style="text-align:${align}"` : '';
  return `<${tag}${style}>${text}</${tag}>`;
}

function tableRow(tag, cells, aligns) {
  return `<tr>${cells.map((c, i) => tableCell(tag, c, i < aligns.length ? aligns[i] : '')).join('')}</tr>`;
}

// Builds the blocks line by line, with one current paragraph and at most one
// open list; returns the blocks' markup in order.
function buildBlocks(lines) {
  const blocks = [];
  let paragraph = [];
  let list = ''; // '', 'ul' or 'ol'
  const closeParagraph = () => {
    if (paragraph.length) blocks.push(`<p>${paragraph.join(' ')}</p>`);
    paragraph = [];
  };
  const closeList = () => {
    if (list) blocks.push(`</${list}>`);
    list = '';
  };
  const closeBoth = () => {
    closeParagraph();
    closeList();
  };
  const item = (kind, text) => {
    closeParagraph();
    if (list !== kind) {
      closeList();
      blocks.push(`<${kind}>`);
      list = kind;
    }
    blocks.push(`<li>${text}</li>`);
  };

  let i = 0;
  while (i < lines.length) {
    const line = lines[i].trimEnd();
    i += 1;
    let m;
    const aligns = line.includes('|') ? separatorAligns(lines[i]) : null;
    if (aligns) {
      closeBoth();
      i += 1;
      const rows = [];
      while (i < lines.length && lines[i].includes('|') && lines[i].trim() !== '') {
        rows.push(tableRow('td', rowCells(lines[i]), aligns));
        i += 1;
      }
      blocks.push(`<table><thead>${tableRow('th', rowCells(line), aligns)}</thead>`
        + `<tbody>${rows.join('')}</tbody></table>`);
    } else if ((m = HEADING.exec(line))) {
      closeBoth();
      const level = m[1].length;
      blocks.push(`<h${level}>${m[2]}</h${level}>`);
    } else if (RULE.test(line)) {
      closeBoth();
      blocks.push('<hr>');
    } else if ((m = QUOTE.exec(line))) {
      closeBoth();
      blocks.push(`<blockquote>${line.slice(m[0].length)}</blockquote>`);
    } else if ((m = BULLET.exec(line))) {
      item('ul', m[1]);
    } else if ((m = NUMBERED.exec(line))) {
      item('ol', m[1]);
    } else if (line === '') {
      closeBoth();
    } else if (FENCE_LINE.test(line)) {
      closeBoth();
      blocks.push(line);
    } else {
      closeList();
      paragraph.push(line);
    }
  }
  closeBoth();
  return blocks;
}
