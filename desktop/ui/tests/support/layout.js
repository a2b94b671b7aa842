// Checks of the page's layout in a window of a given size, shared by the page tests and the
// tests of the page against the real service.

import assert from 'node:assert/strict';

/** The two window sizes the desktop opens with. */
export const SIZES = [
  { width: 1280, height: 800 },
  { width: 900, height: 600 },
];
export const sizeName = (v) => `${v.width}x${v.height}`;

/** Nothing lies outside the window: the page never scrolls as a whole, and nothing pokes out at a side. */
export async function assertFits(page, what) {
  const outside = await page.evaluate(() => {
    const found = [];
    const root = document.documentElement;
    if (root.scrollWidth > innerWidth) found.push(`the page is ${root.scrollWidth}px wide`);
    if (root.scrollHeight > innerHeight) found.push(`the page is ${root.scrollHeight}px high`);
    const selector = 'button, .toast, .problem-box, .offline-banner, .health-problems li, .modal, .side-foot';
    for (const el of document.querySelectorAll(selector)) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < -0.5 || r.right > innerWidth + 0.5) found.push(`${el.className}: ${el.textContent.trim().slice(0, 40)}`);
    }
    return found;
  });
  assert.deepEqual(outside, [], what);
}

/** Each button, scrolled into view, is the element under its own centre: nothing lies over it. */
export async function assertUncovered(buttons, what) {
  for (const button of await buttons.all()) {
    await button.scrollIntoViewIfNeeded();
    const free = await button.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit === el || el.contains(hit) ? '' : `${el.textContent.trim()} is under ${hit?.className}`;
    });
    assert.equal(free, '', what);
  }
}

