// The Node tests' form of prerequisite.h: a test whose prerequisite is missing
// skips when someone runs it by hand, and fails with the reason under the test
// command (CORVANE_REQUIRE_PREREQUISITES set, neither empty nor "0").
import assert from "node:assert/strict";

export function prerequisitesRequired() {
  const v = process.env.CORVANE_REQUIRE_PREREQUISITES;
  return Boolean(v) && v !== "0";
}

// Skips or fails the test `t`; the caller returns right after.
export function prerequisiteMissing(t, why) {
  if (prerequisitesRequired()) assert.fail(`${why} (a prerequisite: CORVANE_REQUIRE_PREREQUISITES is set)`);
  t.skip(why);
}
