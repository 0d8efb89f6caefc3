#!/usr/bin/env bash
# Runs the suites again over sanitizer builds:
#   build-asan (AddressSanitizer + UndefinedBehaviorSanitizer): every native test with leak
#     detection on, then every JavaScript suite in a Node.js that preloads the ASan runtime;
#   build-tsan (ThreadSanitizer): the native tests that drive several threads at once, then
#     the load and property suites in a Node.js that preloads the TSan runtime.
# Expects scripts/setup.sh to have run (npm test does it first in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/jobs.sh
source scripts/js-suites.sh

# Only third-party code is suppressed: the GNU Objective-C runtime's one-time tables, and V8's
# own worker and collector threads; see the files.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

# Native tests whose subject is code shared between threads: the audio pool, completion cells,
# the encoder ring and attachment, the frame path against stop, dispatch queues, promises,
# callbacks and the task runtime. Death tests fork, which ThreadSanitizer does not follow well.
TSAN_TESTS='Thread|MacAudioFramePool|AudioPool|Completion|Ring|EncoderAttach|Attachment|Race|Concurren|Stop|Dispatch|Promise|Runtime|Callback|ClosingHost|Delivery'

# Test discovery runs the test binaries at build time, so the builds see the options above.
# The two builds share the machine; each is parallel on its own.
BUILD_DIR=build-asan SANITIZE=address,undefined bash scripts/build.sh &
asan_build=$!
BUILD_DIR=build-tsan SANITIZE=thread bash scripts/build.sh &
tsan_build=$!
wait "$asan_build"
wait "$tsan_build"

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The control suite is a JavaScript suite; it runs below with the others, in a preloading node.
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -E macos_sim_control_js

echo "== JavaScript suites under AddressSanitizer and UndefinedBehaviorSanitizer"
# Node.js itself is not instrumented: the runtime must come first in the process, and node's
# own allocations at exit are not ours, so leak detection stays off here (the suites check
# live-object counts themselves). Both JavaScript runs time out as scripts/test.sh does, so a
# suite that stalls the frame path fails instead of holding the leg open.
LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0 \
  VISTREL_BUILD_DIR=build-asan/Release \
  node "${js_test_flags[@]}" test/*.test.js sim/test/control.test.js

echo "== concurrent native tests under ThreadSanitizer"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$TSAN_TESTS" -E 'DeathTest'

echo "== load and property suites under ThreadSanitizer"
# The capture path runs across the sample queues, runtime workers and ScreenCaptureKit's threads
# while these suites drive it; node's own code is not instrumented, so it reports nothing of its
# own beyond what the suppressions name. Only these two suites run here, to keep the slower
# instrumented leg short: between them they drive every entry point from several threads at once.
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
  VISTREL_BUILD_DIR=build-tsan/Release \
  node --test "$js_test_timeout" test/soak.test.js test/property.test.js
