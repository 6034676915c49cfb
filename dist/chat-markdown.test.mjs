import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { escapeHTML, renderMarkdown } from './chat-markdown.js';

const link = (href, text) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${text}</a>`;

// Each case: name, markdown, expected markup.
function expectAll(cases) {
  for (const [name, input, want] of cases) assert.equal(renderMarkdown(input), want, name);
}

test('escapeHTML replaces the five markup characters and nothing else', () => {
  assert.equal(escapeHTML(`<a href="x" title='y'>&amp;</a>`),
    '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
  assert.equal(escapeHTML('plain ü → ✓'), 'plain ü → ✓');
  assert.equal(escapeHTML(undefined), '');
  assert.equal(escapeHTML(null), '');
  assert.equal(escapeHTML(12), '12');
});

test('fenced code keeps its text verbatim, with the language as a class', () => {
  expectAll([
    ['language', '```text\nhello\n```', '<pre><code class="lang-text">hello</code></pre>'],
    ['no language', '```\na < b && c\n```', '<pre><code>a &lt; b &amp;&amp; c</code></pre>'],
    ['language characters', '```c++.x_1-y\nint x;\n```', '<pre><code class="lang-c++.x_1-y">int x;</code></pre>'],
    ['markers inside untouched', '```md\n# not a heading\n- **x** _y_ [l](http://a)\n```',
      '<pre><code class="lang-md"># not a heading\n- **x** _y_ [l](http://a)</code></pre>'],
    ['blank lines kept', '```py\nx = 1\n\ny = 2\n```', '<pre><code class="lang-py">x = 1\n\ny = 2</code></pre>'],
    ['only one line feed before the close is dropped', '```\na\n\n```', '<pre><code>a\n</code></pre>'],
    ['on one line', '```js let a```', '<pre><code class="lang-js"> let a</code></pre>'],
    ['empty', '``````', '<pre><code></code></pre>'],
    ['between paragraphs', 'before\n```sh\nls -l\n```\nafter',
      '<p>before</p>\n<pre><code class="lang-sh">ls -l</code></pre>\n<p>after</p>'],
    ['two fences', '```a\n1\n```\n```b\n2\n```',
      '<pre><code class="lang-a">1</code></pre>\n<pre><code class="lang-b">2</code></pre>'],
    ['ends a list', '- item\n```\nx\n```', '<ul>\n<li>item</li>\n</ul>\n<pre><code>x</code></pre>'],
    ['unclosed shows literally', '```text\nhello', '<p>```text hello</p>'],
    ['a third fence marker stays literal', '```\na\n```\n```\nb',
      '<pre><code>a</code></pre>\n<p>``` b</p>'],
  ]);
});

test('inline code is cut out before emphasis, links and escaping', () => {
  expectAll([
    ['stars inside', '`a*b*c`', '<p><code>a*b*c</code></p>'],
    ['markup inside escaped once', 'use `<div class="x">` here', '<p>use <code>&lt;div class=&quot;x&quot;&gt;</code> here</p>'],
    ['link inside', '`[a](http://b)`', '<p><code>[a](http://b)</code></p>'],
    ['underscores inside', 'call `snake_case_name()` now', '<p>call <code>snake_case_name()</code> now</p>'],
    ['does not span lines', '`a\nb`', '<p>`a b`</p>'],
    ['empty pair stays', 'a `` b', '<p>a `` b</p>'],
    ['two on a line', '`x` and `y`', '<p><code>x</code> and <code>y</code></p>'],
  ]);
});

test('bold and italic apply within a line', () => {
  expectAll([
    ['bold', 'a **big** deal', '<p>a <strong>big</strong> deal</p>'],
    ['italic stars', '*it*', '<p><em>it</em></p>'],
    ['italic underscores', 'an _it_ b', '<p>an <em>it</em> b</p>'],
    ['underscores in a word', 'snake_case_name', '<p>snake<em>case</em>name</p>'],
    ['a single underscore', 'snake_case', '<p>snake_case</p>'],
    ['bold and italic', '***both***', '<p><em><strong>both</strong></em></p>'],
    ['bold does not span lines', '**a\nb**', '<p>**a b**</p>'],
    ['lone star', 'a * b', '<p>a * b</p>'],
    ['double underscores', '__init__', '<p>__init__</p>'],
    ['in a heading', '## **Big** _deal_', '<h2><strong>Big</strong> <em>deal</em></h2>'],
    ['in a list item', '- *x*', '<ul>\n<li><em>x</em></li>\n</ul>'],
    ['in a quote', '> **q**', '<blockquote><strong>q</strong></blockquote>'],
  ]);
});

test('half-finished markup shows literally until its close arrives', () => {
  // The page renders the whole text again after every chunk.
  const chunks = [
    ['**wo', '<p>**wo</p>'],
    ['**word', '<p>**word</p>'],
    ['**word*', '<p>**word*</p>'],
    ['**word**', '<p><strong>word</strong></p>'],
    ['**word** [docs](https://ex', '<p><strong>word</strong> [docs](https://ex</p>'],
    ['**word** [docs](https://ex.org)', `<p><strong>word</strong> ${link('https://ex.org', 'docs')}</p>`],
    ['```js\nlet a', '<p>```js let a</p>'],
    ['```js\nlet a\n``', '<p>```js let a ``</p>'],
    ['```js\nlet a\n```', '<pre><code class="lang-js">let a</code></pre>'],
  ];
  for (const [text, want] of chunks) assert.equal(renderMarkdown(text), want, JSON.stringify(text));
});

test('links open web and mail targets in a new window', () => {
  expectAll([
    ['https', '[docs](https://example.com/a?b=1&c=2)', `<p>${link('https://example.com/a?b=1&amp;c=2', 'docs')}</p>`],
    ['http', 'see [x](http://h) now', `<p>see ${link('http://h', 'x')} now</p>`],
    ['mailto', '[mail](mailto:a@b.c)', `<p>${link('mailto:a@b.c', 'mail')}</p>`],
    ['scheme in capitals', '[X](HTTPS://A.B) [m](MailTo:q@r)', `<p>${link('HTTPS://A.B', 'X')} ${link('MailTo:q@r', 'm')}</p>`],
    ['text escaped', '[<b>](http://h)', `<p>${link('http://h', '&lt;b&gt;')}</p>`],
    ['quote in target stays inside the attribute', '[x](http://a"onclick="b)',
      `<p>${link('http://a&quot;onclick=&quot;b', 'x')}</p>`],
    ['bracket in text', '[[a](http://b)', `<p>${link('http://b', '[a')}</p>`],
    ['white space in target', '[a b](http://x y)', '<p>[a b](http://x y)</p>'],
    ['empty text', '[](http://x)', '<p>[](http://x)</p>'],
    ['in a list item', '- [a](http://b)', `<ul>\n<li>${link('http://b', 'a')}</li>\n</ul>`],
  ]);
});

test('links to any other target stay as their written text', () => {
  expectAll([
    ['javascript', '[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['javascript, mixed case', '[x](JaVaScRiPt:alert(1))', '<p>[x](JaVaScRiPt:alert(1))</p>'],
    ['data', '[x](data:text/html,<script>)', '<p>[x](data:text/html,&lt;script&gt;)</p>'],
    ['vbscript', '[x](vbscript:msgbox)', '<p>[x](vbscript:msgbox)</p>'],
    ['relative', '[x](/etc/passwd)', '<p>[x](/etc/passwd)</p>'],
    ['file', '[x](file:///etc/passwd)', '<p>[x](file:///etc/passwd)</p>'],
    ['scheme not at the start', '[x](see:https://a)', '<p>[x](see:https://a)</p>'],
    ['a refused one does not stop the next', '[a](javascript:x) [b](https://ok)',
      `<p>[a](javascript:x) ${link('https://ok', 'b')}</p>`],
  ]);
});

test('headings, rules and quotes', () => {
  expectAll([
    ['h1', '# One', '<h1>One</h1>'],
    ['h3', '### Three', '<h3>Three</h3>'],
    ['h6', '###### Six', '<h6>Six</h6>'],
    ['seven hashes', '####### Seven', '<p>####### Seven</p>'],
    ['no blank after hashes', '#tag', '<p>#tag</p>'],
    ['heading ends a paragraph', 'text\n## Next', '<p>text</p>\n<h2>Next</h2>'],
    ['dashes', '---', '<hr>'],
    ['stars with trailing blanks', '*****   ', '<hr>'],
    ['two dashes', '--', '<p>--</p>'],
    ['mixed is no rule', '-*-', '<p>-*-</p>'],
    ['rule ends a list', '- a\n---', '<ul>\n<li>a</li>\n</ul>\n<hr>'],
    ['quote', '> quoted', '<blockquote>quoted</blockquote>'],
    ['quote without blank', '>tight', '<blockquote>tight</blockquote>'],
    ['each quoted line alone', '> a\n> b', '<blockquote>a</blockquote>\n<blockquote>b</blockquote>'],
    ['indented is no quote', ' > x', '<p> &gt; x</p>'],
  ]);
});

test('lists: bulleted or numbered, one open at a time, no nesting', () => {
  expectAll([
    ['three bullet markers', '- a\n* b\n+ c', '<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>'],
    ['numbers not kept', '1. one\n7. two', '<ol>\n<li>one</li>\n<li>two</li>\n</ol>'],
    ['bullet then number', '- bullet\n1. number', '<ul>\n<li>bullet</li>\n</ul>\n<ol>\n<li>number</li>\n</ol>'],
    ['number then bullet', '1. n\n- b', '<ol>\n<li>n</li>\n</ol>\n<ul>\n<li>b</li>\n</ul>'],
    ['indentation flattened', '- a\n  - nested\n    1) x', '<ul>\n<li>a</li>\n<li>nested</li>\n</ul>\n<p>    1) x</p>'],
    ['paragraph before and after', 'intro\n- a\nafter', '<p>intro</p>\n<ul>\n<li>a</li>\n</ul>\n<p>after</p>'],
    ['blank line closes the list', '- a\n\n- b', '<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>'],
    ['marker without text', '-\n- ', '<p>- -</p>'],
    ['digits need a dot and a blank', '2024.\n3.x', '<p>2024. 3.x</p>'],
  ]);
});

test('tables: header, alignments and rows', () => {
  const aligned = [
    '| a | b | c |',
    '|:---|---:|:---:|',
    '| 1 | 2 | 3 |',
  ].join('\n');
  expectAll([
    ['left, right, center', aligned,
      '<table><thead><tr><th style="text-align:left">a</th><th style="text-align:right">b</th>'
      + '<th style="text-align:center">c</th></tr></thead><tbody><tr><td style="text-align:left">1</td>'
      + '<td style="text-align:right">2</td><td style="text-align:center">3</td></tr></tbody></table>'],
    ['no outer pipes, ragged rows, ends at a line without a pipe', 'x\na | b\n--- | ---\n1 | 2 | 3\n| 4 |\nend',
      '<p>x</p>\n<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td><td>3</td></tr>'
      + '<tr><td>4</td></tr></tbody></table>\n<p>end</p>'],
    ['ends at a blank line', '|h|i|\n|---|---|\n|1|2|\n\n|3|4|',
      '<table><thead><tr><th>h</th><th>i</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>\n<p>|3|4|</p>'],
    ['header only', '|h|i|\n|---|---|', '<table><thead><tr><th>h</th><th>i</th></tr></thead><tbody></tbody></table>'],
    ['cells hold inline markup and code with a pipe', '| `a|b` | **c** |\n|---|---|',
      '<table><thead><tr><th><code>a|b</code></th><th><strong>c</strong></th></tr></thead><tbody></tbody></table>'],
    ['one column is no table', '| a |\n| --- |\n| 1 |', '<p>| a | | --- | | 1 |</p>'],
    ['two dashes are no separator', '| a | b |\n|--|--|', '<p>| a | b | |--|--|</p>'],
    ['separator needs a pipe on the line above', 'a\n---|---', '<p>a ---|---</p>'],
  ]);
});

test('paragraphs join their lines with one blank', () => {
  expectAll([
    ['two lines', 'one\ntwo', '<p>one two</p>'],
    ['trailing blanks stripped', 'one   \ntwo\t', '<p>one two</p>'],
    ['blank line splits', 'one\n\n  \ntwo', '<p>one</p>\n<p>two</p>'],
    ['leading blanks kept', '  indented', '<p>  indented</p>'],
    ['empty text', '', ''],
    ['only blank lines', '\n\n', ''],
  ]);
});

test('markup written by the agent shows as text', () => {
  expectAll([
    ['bold tag', '<b>bold</b>', '<p>&lt;b&gt;bold&lt;/b&gt;</p>'],
    ['script', '<script>alert("x")</script>', '<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</p>'],
    ['entities and quotes', `a & b 'c'`, '<p>a &amp; b &#39;c&#39;</p>'],
    ['in a heading', '# <img src=x onerror=y>', '<h1>&lt;img src=x onerror=y&gt;</h1>'],
    ['in a table cell', '|<i>|b|\n|---|---|', '<table><thead><tr><th>&lt;i&gt;</th><th>b</th></tr></thead><tbody></tbody></table>'],
  ]);
});

test('control characters in the text cannot forge code', () => {
  expectAll([
    ['forged inline placeholder', '\u0001I0\u0003 and `real`', '<p>I0 and <code>real</code></p>'],
    ['forged fence placeholder', 'x\u0001F0\u0002\n```\ncode\n```', '<p>xF0</p>\n<pre><code>code</code></pre>'],
    ['forged placeholder line', '\u0001F0\u0002\n`y`', '<p>F0 <code>y</code></p>'],
    ['stray ones dropped', 'a\u0001b\u0002c\u0003d', '<p>abcd</p>'],
  ]);
});

test('never throws, whatever it is given', () => {
  const odd = [undefined, null, 42, { toString() { throw new Error('no'); } }, Symbol('s'), ['a', 'b']];
  for (const value of odd) {
    assert.equal(typeof renderMarkdown(value), 'string', String(typeof value));
    assert.equal(typeof escapeHTML(value), 'string', String(typeof value));
  }
  assert.equal(renderMarkdown(undefined), '');
  assert.equal(renderMarkdown(42), '<p>42</p>');
});

test('a long answer renders every block', () => {
  const parts = [];
  for (let i = 0; i < 2000; i += 1) {
    parts.push(`Chunk ${i} has **bold**, *em*, a_b_c, \`code\` and [a link](https://example.com/${i}).\n`);
    if (i % 10 === 0) parts.push(`## Part ${i}\n- one\n- two\n\n\`\`\`js\nconst x = ${i};\n\`\`\`\n| a | b |\n|---|:---:|\n| 1 | 2 |\n\n`);
  }
  const text = parts.join('');
  assert.ok(text.length > 150000, String(text.length));
  const html = renderMarkdown(text);
  const count = (re) => (html.match(re) || []).length;
  assert.equal(count(/<a href="https:\/\/example\.com\/\d+" target="_blank"/g), 2000);
  assert.equal(count(/<strong>bold<\/strong>/g), 2000);
  assert.equal(count(/<em>/g), 4000);
  assert.equal(count(/<code>code<\/code>/g), 2000);
  assert.equal(count(/<h2>/g), 200);
  assert.equal(count(/<ul>/g), 200);
  assert.equal(count(/<pre><code class="lang-js">const x = \d+;<\/code><\/pre>/g), 200);
  assert.equal(count(/<table>/g), 200);
  assert.equal(count(/<th style="text-align:center">b<\/th>/g), 200);
  assert.ok(!/[\u0001-\u0003]/.test(html));
});

// Renders `text` in a worker and settles with the markup, or fails when the
// worker has not answered within `limitMs`; a limit only to catch runaway
// scans, far above what a linear render of these texts takes.
function renderInWorker(text, limitMs) {
  const moduleUrl = new URL('./chat-markdown.js', import.meta.url).href;
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
     import(workerData.moduleUrl).then((m) => parentPort.postMessage(m.renderMarkdown(workerData.text)));`,
    { eval: true, workerData: { moduleUrl, text } },
  );
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error(`no answer within ${limitMs} ms`));
    }, limitMs);
    worker.once('message', (html) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(html);
    });
    worker.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

test('long lines of markers finish promptly', async () => {
  const cases = [
    // name, text, a check of the markup
    ['open brackets', '['.repeat(100000), (html) => html === `<p>${'['.repeat(100000)}</p>`],
    ['stars, underscores and brackets', '*_['.repeat(34000), (html) => html.startsWith('<p><em><em>[</em></em>[<em><em>[</em></em>[')],
    ['unfinished links', '[a]('.repeat(100000), (html) => html === `<p>${'[a]('.repeat(100000)}</p>`],
    ['unclosed fence with a long language', `\`\`\`${'a'.repeat(400000)}`, (html) => html.length === 400010],
    ['backticks', '`'.repeat(100000), (html) => html.includes('<pre><code></code></pre>')],
    ['blanks before a pipe line', `${' '.repeat(100000)}x\n|${' '.repeat(100000)}x`, (html) => html.endsWith('x</p>')],
    ['wide table', `${'|'.repeat(100000)}\n${'|---'.repeat(25000)}`, (html) => html.startsWith('<table>')],
  ];
  for (const [name, text, ok] of cases) {
    const html = await renderInWorker(text, 5000).catch((err) => assert.fail(`${name}: ${err.message}`));
    assert.ok(ok(html), name);
  }
});
