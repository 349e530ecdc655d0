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
  # The receiver's own object coming back: oid is in the receiver's numbering, and the receiver
  # hands out the object itself rather than a proxy of its proxy.
  home @2 :Bool;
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
  # The caller lets go of this interface. Answered once the object's references are released, so
  # that the caller's next call sees them gone (RemoveGroup then finds the group unheld).
  release @1 () -> ();
}

# What an endpoint offers first: its class objects, and a liveness probe for the caller.
interface Activator {
  getClassObject @0 (clsid :Guid, iid :Guid) -> (hr :Int32, ref :Ref);
  ping @1 () -> ();
  # Whether the endpoint's server has the class object to give now, without taking it: hr S_OK,
  # CO_E_SERVER_STOPPING (ending, or the class suspended) or REGDB_E_CLASSNOTREG.
  serves @2 (clsid :Guid) -> (hr :Int32);
}

# A VARIANT by value. vt is the VARTYPE; the value sits in the union member its type uses:
#   VT_EMPTY, VT_NULL: none; VT_I1/I2/I4/I8/INT/ERROR/BOOL: int; VT_UI1/UI2/UI4/UI8/UINT: uint;
#   VT_R4/R8/DATE: real; VT_CY: cy (the 64-bit scaled integer); VT_BSTR: text (all code units);
#   VT_DECIMAL: decimal; VT_ARRAY|t: array. By-reference values, interfaces and records do not
#   travel.
struct Variant {
  vt @0 :UInt16;
  union {
    none @1 :Void;
    int @2 :Int64;
    uint @3 :UInt64;
    real @4 :Float64;
    cy @5 :Int64;
    text @6 :WideText;
    decimal @7 :Decimal;
    array @8 :SafeArray;
  }
}

struct Decimal {
  scale @0 :UInt8;
  sign @1 :UInt8;
  hi32 @2 :UInt32;
  lo64 @3 :UInt64;
}

# Dimensions leftmost first; elements in memory order (the leftmost index varies fastest), each
# of the array's element type.
struct SafeArray {
  bounds @0 :List(Bound);
  elements @1 :List(Variant);
}

struct Bound {
  lower @0 :Int32;
  count @1 :UInt32;
}

# A clipboard format: a standard one by its number, a registered one by its name, since
# registered numbers hold in one process only.
struct ClipFormat {
  union {
    standard @0 :UInt16;
    registered @1 :List(UInt16);
  }
}

# A FORMATETC; the target device travels as its bytes (tdSize of them), absent for none.
struct FormatEtc {
  format @0 :ClipFormat;
  targetDevice @1 :Data;
  aspect @2 :UInt32;
  index @3 :Int32;
  tymed @4 :UInt32;
}

# A storage medium by value: global memory as its bytes, a file medium by its name. Other media
# (streams, storages, GDI objects) do not travel; pUnkForRelease stays with the sender.
struct Medium {
  tymed @0 :UInt32;
  union {
    none @1 :Void;
    global @2 :Data;
    fileName @3 :WideText;
  }
}
