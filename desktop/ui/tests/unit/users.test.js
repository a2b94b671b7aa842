import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sameUser } from '../../src/lib/users.js';

test('sameUser compares Gitea names without regard to ASCII case only', () => {
  for (const [a, b, want] of [
    ['ann', 'ann', true],
    ['Ann', 'ann', true],
    ['BOB.smith-2', 'bob.SMITH-2', true],
    ['ann', 'anne', false],
    ['ann', 'ann ', false],
    ['Änn', 'änn', false], // not ASCII: never folded
    ['', '', true],
    ['ann', undefined, false],
  ]) {
    assert.equal(sameUser(a, b), want, `${a} / ${b}`);
  }
});
