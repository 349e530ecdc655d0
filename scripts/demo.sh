# The demo of scripts/run and scripts/screenshot, sourced by both: two simulated sensors, the demo
# configuration that reads them, and the server on it. Each function adds what it starts to the
# caller's array `pids`; the caller stops them.
#
#   demo_start_sensors BIN DIR     sets `ports` (the two Modbus ports, within 1 to 9999)
#   demo_database BIN DIR          DIR/demo.mdb for those ports
#   demo_start_server BIN DIR      registers the server on DIR/demo.mdb and starts it
# DIR holds the logs (DIR/log) and the registry (DIR/registry, which ZRL_REGISTRY_ROOT names).

demo_start_sensors() {
    local bin="$1" dir="$2" line attempt port sim
    # The device form takes Modbus ports 1 to 9999, so the demo's must be there too: a random one
    # above the privileged range, on the sensors' own loopback addresses; one already taken is
    # tried again with another, a bounded number of times.
    for attempt in 1 2 3 4 5 6 7 8; do
        port=$((5020 + RANDOM % 4980))
        rm -f "$dir/sensors.out"
        mkfifo "$dir/sensors.out"
        "$bin/sensor-sim" --address 127.0.0.2 --modbus-port "$port" --no-text --register 0=1200 --register 1=7 \
                          --address 127.0.0.3 --modbus-port "$port" --no-text --register 0=3400 --register 1=9 \
                          </dev/null >"$dir/sensors.out" 2>>"$dir/log/sensors.err" &
        sim=$!
        ports=()
        exec 3<"$dir/sensors.out"
        while [[ ${#ports[@]} -lt 2 ]] && read -r -t 20 line <&3; do
            [[ "$line" =~ modbus\ port\ ([0-9]+) ]] && ports+=("${BASH_REMATCH[1]}")
        done
        if [[ ${#ports[@]} -eq 2 ]]; then
            pids+=("$sim")
            cat <&3 >"$dir/log/sensors.log" &
            pids+=($!)
            exec 3<&-
            return 0
        fi
        exec 3<&-
        kill "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    done
    echo "$0: the simulated sensors did not start (see $dir/log/sensors.err)" >&2
    return 1
}

demo_database() {
    local bin="$1" dir="$2"
    cp "$bin/tarnwick.src" "$dir/demo.mdb"
    sqlite3 -batch -bail "$dir/demo.mdb" <<SQL
INSERT INTO SimulationSignals (ID, ParentID, Name, Sequence, Type, Position, Amplitude, Period)
    VALUES (20, 4, 'Ramp', 1, 3, 0, 100, 10), (21, 4, 'Wave', 2, 4, 0, 50, 20);
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Camera1', 1, '127.0.0.2', ${ports[0]}, 1, 1),
           (11, 1, 'Camera2', 2, '127.0.0.3', ${ports[1]}, 1, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, StartingAddress)
    VALUES (40, 10, 'Count', 1, 4, 3, 0), (41, 10, 'Product', 2, 4, 3, 1),
           (50, 11, 'Count', 1, 4, 3, 0), (51, 11, 'Product', 2, 4, 3, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationSignal)
    VALUES (42, 10, 'Ramp', 3, 4, 3, -1, 20), (52, 11, 'Wave', 3, 4, 3, -1, 21);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationType, ManualValue)
    VALUES (43, 10, 'Setpoint', 4, 4, 3, -1, 1, '0');
SQL
}

demo_start_server() {
    local bin="$1" dir="$2" line started=""
    # The server's registry: the configuration to load, then its own registration.
    cat >"$dir/registry/machine/machine.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration]
"FileName"="$dir/demo.mdb"
REG
    "$bin/vessora" -RegServer >"$dir/log/register.log"
    # Started here, the server serves until its last client has gone or it is stopped; its class
    # objects are published once it says so.
    mkfifo "$dir/vessora.out"
    "$bin/vessora" >"$dir/vessora.out" 2>"$dir/log/vessora.err" &
    pids+=($!)
    exec 3<"$dir/vessora.out"
    while read -r -t 30 line <&3; do
        echo "$line" >>"$dir/log/vessora.out"
        [[ "$line" == "Service started" ]] && { started=1; break; }
    done
    [[ -n "$started" ]] || { echo "$0: the server did not start (see $dir/log)" >&2; return 1; }
    cat <&3 >>"$dir/log/vessora.out" &
    pids+=($!)
    exec 3<&-
}
