#!/usr/bin/env bash
# scripts/run twice on one folder: the second refuses and leaves the first one's folder as it is;
# the demo's devices have Modbus ports the device form takes (1 to 9999); and the example client
# prints a result with the server's text for it.
#
#   demo_run_test.sh SOURCE_DIR BIN_DIR RUN_DIR
set -euo pipefail
root="$1" bin="$2" dir="$3"
out="$(mktemp -d /tmp/zrl-demo-test.XXXXXX)"
first=""
finish() {
    if [[ -n "$first" ]]; then
        # A background job of a script ignores SIGINT: TERM is the demo's other stop.
        kill -TERM "$first" 2>/dev/null || true
        wait "$first" 2>/dev/null || true
    fi
    rm -rf "$out"
}
trap finish EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkfifo "$out/first"
"$root/scripts/run" --bin "$bin" --dir "$dir" --updates 0 >"$out/first" 2>"$out/first.err" &
first=$!
exec 3<"$out/first"
running=""
while read -r -t 60 line <&3; do
    [[ "$line" == update* ]] && { running=1; break; }
done
[[ -n "$running" ]] || { cat "$out/first.err" >&2; fail "the first demo did not deliver an update"; }
cat <&3 >/dev/null &
exec 3<&-

database="$dir/demo.mdb"
before="$(stat -c %i "$database")"
if "$root/scripts/run" --bin "$bin" --dir "$dir" --updates 1 >"$out/second" 2>"$out/second.err"; then
    fail "the second demo on the same folder ran"
fi
grep -q "a demo already runs in $dir" "$out/second.err" || { cat "$out/second.err" >&2; fail "no reason given"; }
[[ "$(stat -c %i "$database")" == "$before" ]] || fail "the first demo's folder was made afresh"

for port in $(sqlite3 "$database" "SELECT TCPPort FROM Devices"); do
    (( port >= 1 && port <= 9999 )) || fail "device port $port is outside 1 to 9999"
done
# A second client of the demo's server: a result is printed with the server's text for it.
(
    source "$dir/env"
    "$bin/example_client" --updates 1 Camera1.Nothing Camera1.Ramp >"$out/client" 2>"$out/client.err"
) || { cat "$out/client.err" >&2; fail "the second client failed"; }
grep -Eq '^item Camera1\.Nothing: error 0xC004[0-9A-F]{4} \(.+\)$' "$out/client" ||
    { cat "$out/client" >&2; fail "the unknown item's result came without its text"; }
echo "demo run: second refused, ports in range, results with their texts"
