# Wire form of the COM calls between processes. Every COM interface that crosses a process
# boundary has one Cap'n Proto interface here; an interface pointer travels as a capability
# that extends Unknown, together with the object identity it belongs to. AddRef and Release
# are the capability's own lifetime: the last reference a peer drops releases the object.
@0xccd98d86db1680fc;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zrl::rpc::wire");

# A GUID in its in-memory field order.
struct Guid {
  data1 @0 :UInt32;
  data2 @1 :UInt16;
  data3 @2 :UInt16;
  data4 @3 :UInt64;  # the eight bytes, first byte in the lowest bits
}

# An interface pointer. A null pointer has no object. oid names the object's identity within
# the exporting process: equal oids are one object, whatever interface they were asked for.
struct Ref {
  object @0 :Unknown;
  oid @1 :UInt64;
}

# A UTF-16 text that may be absent (a null pointer), as distinct from an empty one. Code units
# travel as they are: embedded NULs and unpaired surrogates survive.
struct WideText {
  union {
    null @0 :Void;
    units @1 :List(UInt16);
  }
}

interface Unknown {
  # Another interface of the same object: hr E_NOINTERFACE when it has none.
  queryInterface @0 (iid :Guid) -> (hr :Int32, ref :Ref);
}

interface ClassFactory extends(Unknown) {
  createInstance @0 (iid :Guid) -> (hr :Int32, ref :Ref);
  lockServer @1 (lock :Bool) -> (hr :Int32);
}

# What an endpoint offers first: its class objects, and a liveness probe for the caller.
interface Activator {
  getClassObject @0 (clsid :Guid, iid :Guid) -> (hr :Int32, ref :Ref);
  ping @1 () -> ();
}

interface OpcCommon extends(Unknown) {
  setLocaleId @0 (lcid :UInt32) -> (hr :Int32);
  getLocaleId @1 () -> (hr :Int32, lcid :UInt32);
  queryAvailableLocaleIds @2 () -> (hr :Int32, lcids :List(UInt32));
  getErrorString @3 (error :Int32) -> (hr :Int32, text :WideText);
  setClientName @4 (name :WideText) -> (hr :Int32);
}

interface OpcShutdown extends(Unknown) {
  shutdownRequest @0 (reason :WideText) -> (hr :Int32);
}
