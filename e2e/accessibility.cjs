// The accessibility check of the browser tests: axe-core's rules for
// WCAG 2.0, 2.1 and 2.2 at levels A and AA, run in a playwright page.
//
// The engine goes in through the debugging protocol (page.evaluate), not a
// script element, so the pages' Content-Security-Policy stays as served.
'use strict';

const fs = require('fs');

const source = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const tags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

// One line per violated rule: its id, its help text and the elements.
async function accessibilityViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(source);
  const result = await page.evaluate(
    (values) => window.axe.run(document, { runOnly: { type: 'tag', values }, resultTypes: ['violations'] }),
    tags,
  );
  return result.violations.map(
    (v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`,
  );
}

module.exports = { accessibilityViolations };
