# Sourced by the scripts that run the JavaScript suites: the runner's flags, and the other
# Node.js releases the suites also run under besides the machine's own (scripts/setup.sh fetches
# them, scripts/node-versions.sh runs them). Their binaries are kept outside the work tree, so
# that a fresh clone or a clean of it does not fetch them again.
js_test_timeout=--test-timeout=120000
js_test_flags=(--test --test-concurrency=4 "$js_test_timeout")
node_majors=(22 24)
node_cache=${XDG_CACHE_HOME:-$HOME/.cache}/vistrel
