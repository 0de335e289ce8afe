#!/usr/bin/env bash
# Checks the stress script (scripts/stress-tests) as a developer uses it, on stand-in test programs
# in a scratch tree: a run of passing programs succeeds and one with a failing program fails, each
# test alone too; a filter whose listing is long still finds its program; a run whose worker is
# killed under it fails and names the lost run; Ctrl-C (SIGINT to the script's process group) and
# SIGTERM to the script alone stop every run, worker and busy loop at once, start no run after,
# print what finished and fail.
#
#   bash tests/StressScriptTests.sh [SCRIPT]   # the script to check, scripts/stress-tests by default
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
script=${1:-$source_dir/scripts/stress-tests}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/aislewing-stress-check.XXXXXX")
failures=0
loops=""
# Ends what a script that fails its checks leaves behind: its runs, and its busy loops.
cleanup() {
  pkill -KILL -f "$scratch" 2>/dev/null || true
  if [[ -n $loops ]]; then kill -KILL $loops 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/scripts" "$scratch/bin" "$scratch/build/plain/tests/a" \
  "$scratch/build/plain/tests/b" "$scratch/build/plain/tests/c"
cp "$script" "$scratch/scripts/stress-tests"
# The stand-ins wait in a copy of sleep of the scratch tree's own, so that every process a run
# leaves behind is found by its path.
cp "$(command -v sleep)" "$scratch/bin/nap"
# A program of two suites and three tests that passes after NAP seconds.
cat >"$scratch/build/plain/tests/a/aislewing_pass_tests" <<EOF
#!/usr/bin/env bash
filter=""
for arg in "\$@"; do
  case \$arg in
    --gtest_list_tests) printf 'Pass.\n  One\n  Two\nParam/Pass.\n  Three/0  # GetParam() = 1\n'; exit 0 ;;
    --gtest_filter=*) filter=\${arg#--gtest_filter=} ;;
  esac
done
"$scratch/bin/nap" "\${NAP:-0.1}"
count=3
[[ -n \$filter && \$filter != *'*'* ]] && count=1
echo "[==========] \$count test from 1 test suite ran. (1 ms total)"
echo "[  PASSED  ] \$count test."
EOF
# A program whose one test fails.
cat >"$scratch/build/plain/tests/b/aislewing_fail_tests" <<EOF
#!/usr/bin/env bash
[[ \${1:-} == --gtest_list_tests ]] && { printf 'Bad.\n  Fails\n'; exit 0; }
"$scratch/bin/nap" 0.1
echo "[  FAILED  ] Bad.Fails (3 ms)"
exit 1
EOF
# A program that lists far more tests than a pipe holds: a reader that stops at the first match
# would end its listing early.
cat >"$scratch/build/plain/tests/c/aislewing_many_tests" <<EOF
#!/usr/bin/env bash
if [[ \${1:-} == --gtest_list_tests ]]; then
  echo 'Many.'
  for ((i = 0; i < 20000; ++i)); do echo "  Test\$i"; done
  exit 0
fi
echo "[==========] 20000 tests from 1 test suite ran. (1 ms total)"
EOF
chmod +x "$scratch"/build/plain/tests/*/*

check() {
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}
# Runs the script in the scratch tree as a terminal runs a command, in a process group of its own
# that Ctrl-C reaches (job control, so that it does not start with SIGINT ignored, as a command
# put in the background by a script does); its output in $scratch/out, its runs' records afresh.
start() {
  rm -rf "$scratch/build/plain/stress"
  set -m
  (cd "$scratch" && exec bash scripts/stress-tests --no-build "$@") >"$scratch/out" 2>&1 &
  main=$!
  set +m
}
finish() {
  status=0
  wait "$main" 2>/dev/null || status=$?
}
# What of the run is still there: its programs and workers (by the scratch tree's path) and the
# busy loops (by the script's pid).
left() {
  pgrep -f "$scratch" || true
  pgrep -f "spinner $main\$" || true
}
# Waits until `count` runs of the script's run have started.
started() {
  for ((i = 0; i < 600; ++i)); do
    local file
    file=$(ls "$scratch"/build/plain/stress/*/started 2>/dev/null || true)
    [[ -n $file && $(wc -l <"$file") -ge $1 ]] && return 0
    sleep 0.05
  done
  return 1
}
started_count() { cat "$scratch"/build/plain/stress/*/started | wc -l; }

start --runs 2 --cores 0 aislewing_pass_tests
finish
check "passing programs, whole, end with status 0" '((status == 0))'
check "and say every run passed" 'grep -q "4 of 4 runs passed, 0 failed, 0 lost" "$scratch/out"'

start --runs 1 --cores 0 --each aislewing_pass_tests aislewing_fail_tests
finish
check "a failing test, alone, ends with status 1" '((status == 1))'
check "and each test alone is a run" 'grep -q "3 of 4 runs passed, 1 failed" "$scratch/out"'
check "and the failed test is named" 'grep -q "1 Bad.Fails" "$scratch/out"'

start --runs 1 --cores 0 --filter 'Many.Test1*' aislewing_many_tests
finish
check "a long listing still finds the filter's program" '((status == 0)) && grep -q "aislewing_many_tests  *2 of 2 passed" "$scratch/out"'

NAP=30 start --runs 1 --cores 0 aislewing_pass_tests
check "a run starts" 'started 1'
sleep 0.5
kill -INT -- "-$main"
stopped_at=$(date +%s%N)
finish
took_ms=$((($(date +%s%N) - stopped_at) / 1000000))
echo "(Ctrl-C ended the script in $took_ms ms)"
check "Ctrl-C ends the script within five seconds" '((took_ms < 5000))'
check "with status 130" '((status == 130))'
check "leaving no run, worker or busy loop" '[[ -z $(left) ]]'
check "having started no run after it" '(($(started_count) == 1))'
check "and says it was interrupted" 'grep -q "INTERRUPTED by SIGINT.* 1 cut short, 1 not started" "$scratch/out"'

NAP=30 start --runs 1 --cores 0 aislewing_pass_tests
check "a run starts" 'started 1'
sleep 0.5
kill -TERM "$main"
finish
check "SIGTERM to the script alone ends it with status 143" '((status == 143))'
check "leaving no run, worker or busy loop" 'sleep 1; [[ -z $(left) ]]'

# Two cores where there are two: the other worker goes on and its run passes.
cores=0
(($(nproc) > 1)) && cores=0,1
NAP=2 start --runs 1 --cores "$cores" aislewing_pass_tests
check "a run starts" 'started 1'
worker=$(ps -o pid=,pgid= --ppid "$main" | awk '$1 == $2 { print $1; exit }' || true)
check "a worker runs in a process group of its own" '[[ -n $worker ]]'
[[ -n $worker ]] && kill -KILL "$worker"
finish
check "a run whose worker was killed fails the script" '((status == 1))'
check "and is named as lost" \
  'grep -q "runs passed, 0 failed, 1 lost" "$scratch/out" && grep -q "^  aislewing_pass_tests .* 1$" "$scratch/out"'
check "and leaves nothing behind" '[[ -z $(left) ]]'

# The busy loops: what the script started that does not lead a process group of its own, as its
# workers do.
loops_alive() {
  local loop
  for loop in $loops; do kill -0 "$loop" 2>/dev/null && return 0; done
  return 1
}
NAP=30 start --runs 1 --cores 0 aislewing_pass_tests
check "a run starts" 'started 1'
loops=$(ps -o pid=,pgid= --ppid "$main" | awk '$1 != $2 { print $1 }' || true)
check "a busy loop runs beside it" '[[ -n $loops ]]'
kill -KILL "$main"
finish
check "a busy loop ends soon after its script is killed outright" \
  'for ((i = 0; i < 40; ++i)); do loops_alive || break; sleep 0.05; done; ! loops_alive'

if ((failures > 0)); then
  echo "$failures checks failed; the last run's output:"
  cat "$scratch/out"
  exit 1
fi
