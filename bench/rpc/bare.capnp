# The bare Cap'n Proto baseline of bench_rpc: the same payloads as a one-item read and a data
# change callback, without the COM layer.
@0xd3b1c0f4a5e69a71;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("benchwire");

struct State {
  handle @0 :UInt32;
  value @1 :Float64;
  quality @2 :UInt16;
  time @3 :UInt64;
  error @4 :Int32;
}

interface Sink {
  onData @0 (group :UInt32, states :List(State)) -> (hr :Int32);
}

interface Bare {
  read @0 (handles :List(UInt32)) -> (hr :Int32, states :List(State));
  # Calls the sink `calls` times with `items` states each, one call after the other, each
  # `paceMs` after the previous one began (0: at once).
  pump @1 (sink :Sink, calls :UInt32, items :UInt32, paceMs :UInt32) -> ();
  # As read, the states made on a server worker thread and written back on the loop.
  readOnWorker @2 (handles :List(UInt32)) -> (hr :Int32, states :List(State));
}
