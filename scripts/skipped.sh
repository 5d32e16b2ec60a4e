#!/bin/sh
# Names, after a ctest run in build directory DIR, the tests that were skipped,
# one line for each reason: the "SKIPPED: reason" line a test printed, or the
# message of a GoogleTest skip. Prints nothing when every test ran.
# usage: scripts/skipped.sh DIR
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[^:]*: /, "", name); reason = ""; skipped = 0; next_is_reason = 0 }
  /^Output:$/ { output = 1; next }
  /^<end of output>$/ { output = 0 }
  output && next_is_reason { reason = $0; next_is_reason = 0 }
  output && /SKIPPED: / && reason == "" { reason = $0; sub(/.*SKIPPED: /, "", reason) }
  output && /: Skipped$/ && reason == "" { next_is_reason = 1 }
  /^Skip regular expression found in output/ { skipped = 1 }
  /^"[^"]*" end time: / && skipped {
    if (reason == "") reason = "no reason given"
    if (!(reason in count)) order[++reasons] = reason
    if (count[reason]++ < 3) names[reason] = names[reason] (count[reason] > 1 ? ", " : "") name
    skipped = 0
  }
  END {
    for (i = 1; i <= reasons; i++) {
      r = order[i]; n = count[r]
      printf "skipped: %d test%s (%s%s) because %s\n", n, (n > 1 ? "s" : ""), names[r], (n > 3 ? ", ..." : ""), r
    }
  }' "$log"
