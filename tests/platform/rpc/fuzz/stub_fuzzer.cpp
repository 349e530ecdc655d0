// Feeds calls to the server-side stubs in this process, with coverage feedback (libFuzzer).
//
// An input is read front to back as a short program, so that each byte the fuzzer changes changes
// one decision:
//   byte 0        the target interface (every marshalled interface, IUnknown included); an echo
//                 object of it is exported through its stub on a real connection
//   bytes 1..8    the echo's seed (what it answers)
//   byte 9        how many further echo objects the calls may pass as interface pointers (0..3)
//   then calls, up to kMaxCalls, each:
//     byte        the method, among the interface's own and inherited ones
//     byte        the form of its parameters: structured (below), or below 16 a raw Cap'n Proto
//                 message of up to 255 words (its length next) copied into the parameters as is
//     ...         structured: every field of the method's parameter struct in schema order, each
//                 value taken from the bytes (small values, edge values or full width; lists
//                 mostly as long as the count before them; VARIANTs mostly with the member their
//                 type uses; one member of each union)
// Bytes past the end read as zero, so a short input still makes whole calls.
//
// Every call ends: the echo objects never block, and calls back through interface pointers they
// were given are bounded by the call deadline.
//
// Run with -write_seeds=DIR to write the seeds of every interface and method into DIR.
#include "platform/com/comptr.h"
#include "platform/rpc/core.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/echo_generated.h"
#include "tests/platform/rpc/fuzz/wire_interfaces.h"

#include <capnp/any.h>
#include <capnp/dynamic.h>
#include <capnp/serialize.h>
#include <kj/debug.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace rpc = zrl::rpc;
namespace fuzz = zrl::test::fuzz;

constexpr int kMaxCalls = 8;
constexpr uint32_t kMaxListLength = 64;
// Elements of all lists of one input together, and how deep values nest (VARIANT arrays).
constexpr uint32_t kElementBudget = 4096;
constexpr int kMaxDepth = 8;
constexpr int kRawBelow = 16;

// The input, front to back; zeros once it is used up.
class Bytes
{
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t Remaining() const noexcept { return m_size - m_at; }
    uint8_t U8() noexcept { return m_at < m_size ? m_data[m_at++] : 0; }
    uint64_t Wide(int bytes) noexcept
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<uint64_t>(U8()) << (8 * i);
        return value;
    }
    kj::ArrayPtr<const uint8_t> Take(size_t count) noexcept
    {
        count = std::min(count, Remaining());
        kj::ArrayPtr<const uint8_t> out(m_data + m_at, count);
        m_at += count;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

struct Method
{
    uint64_t interfaceId;
    uint16_t index;
    capnp::StructSchema params;
};

// The interface's methods and its bases', each once.
void CollectMethods(capnp::InterfaceSchema schema, std::vector<Method>& out, std::vector<uint64_t>& seen)
{
    const uint64_t id = schema.getProto().getId();
    if (std::find(seen.begin(), seen.end(), id) != seen.end())
        return;
    seen.push_back(id);
    for (capnp::InterfaceSchema base : schema.getSuperclasses())
        CollectMethods(base, out, seen);
    for (capnp::InterfaceSchema::Method method : schema.getMethods())
        out.push_back(Method{id, static_cast<uint16_t>(method.getIndex()), method.getParamType()});
}

struct Target
{
    const fuzz::WireInterface* wire;
    std::vector<Method> methods;
};

std::vector<Target>& Targets()
{
    static std::vector<Target> targets = [] {
        std::vector<Target> out;
        size_t count = 0;
        const fuzz::WireInterface* table = fuzz::WireInterfaces(count);
        for (size_t i = 0; i < count; ++i) {
            Target target{&table[i], {}};
            std::vector<uint64_t> seen;
            CollectMethods(table[i].schema, target.methods, seen);
            out.push_back(std::move(target));
        }
        return out;
    }();
    return targets;
}

// The server's end of a connection whose client end is in this process too.
std::shared_ptr<rpc::Connection> g_server;
std::shared_ptr<rpc::Connection> g_client;

// ---- Structured parameters -----------------------------------------------------------------------

class Filler
{
public:
    Filler(Bytes& in, kj::ArrayPtr<capnp::Capability::Client> objects) : m_in(in), m_objects(objects) {}

    void Struct(capnp::DynamicStruct::Builder out, int depth)
    {
        const capnp::StructSchema schema = out.getSchema();
        if (schema == capnp::Schema::from<rpc::wire::Variant>() && m_in.U8() % 8 != 0) {
            Variant(out, depth, kAnyType);
            return;
        }
        for (capnp::StructSchema::Field field : schema.getNonUnionFields())
            Field(out, field, depth);
        const auto members = schema.getUnionFields();
        if (members.size() > 0)
            Field(out, members[m_in.U8() % members.size()], depth);
    }

private:
    static constexpr uint16_t kAnyType = 0xFFFF;

    // A VARIANT whose value sits in the member its type uses (most of the time the stub's reading
    // goes past the type check), arrays of one type with bounds that agree with their elements.
    void Variant(capnp::DynamicStruct::Builder out, int depth, uint16_t vt)
    {
        struct Kind
        {
            uint16_t vt;
            const char* member;
        };
        static const Kind kKinds[] = {
            {0, "none"},  {1, "none"},  {2, "int"},  {3, "int"},   {4, "real"},     {5, "real"},  {6, "cy"},
            {7, "real"},  {8, "text"},  {10, "int"}, {11, "int"},  {14, "decimal"}, {16, "int"},  {17, "uint"},
            {18, "uint"}, {19, "uint"}, {20, "int"}, {21, "uint"}, {22, "int"},     {23, "uint"}, {0x2000, "array"},
        };
        const Kind* kind = nullptr;
        if (vt == kAnyType) {
            kind = &kKinds[m_in.U8() % std::size(kKinds)];
            vt = kind->vt;
            if (vt == 0x2000)
                vt = static_cast<uint16_t>(0x2000 | kKinds[2 + m_in.U8() % (std::size(kKinds) - 3)].vt);
        } else {
            for (const Kind& each : kKinds) {
                if (each.vt == vt)
                    kind = &each;
            }
        }
        if (kind == nullptr)
            return;
        out.set("vt", vt);
        if (std::strcmp(kind->member, "array") == 0 && depth < kMaxDepth) {
            auto array = out.init("array").as<capnp::DynamicStruct>();
            const uint32_t dimensions = 1 + m_in.U8() % 2;
            auto bounds = array.init("bounds", dimensions).as<capnp::DynamicList>();
            uint32_t elements = 1;
            for (uint32_t i = 0; i < dimensions; ++i) {
                auto bound = bounds[i].as<capnp::DynamicStruct>();
                const uint32_t count = std::min<uint32_t>(m_in.U8() % 5, m_budget);
                bound.set("lower", static_cast<int32_t>(static_cast<int8_t>(m_in.U8())));
                bound.set("count", count);
                elements *= count;
            }
            elements = std::min(elements, m_budget);
            m_budget -= elements;
            auto list = array.init("elements", elements).as<capnp::DynamicList>();
            for (uint32_t i = 0; i < elements; ++i)
                Variant(list[i].as<capnp::DynamicStruct>(), depth + 1, static_cast<uint16_t>(vt & 0x0FFF));
            return;
        }
        Field(out, out.getSchema().getFieldByName(kind->member), depth + 1);
    }

    void Field(capnp::DynamicStruct::Builder out, capnp::StructSchema::Field field, int depth)
    {
        if (field.getProto().isGroup()) {
            Struct(out.init(field).as<capnp::DynamicStruct>(), depth + 1);
            return;
        }
        const capnp::Type type = field.getType();
        switch (type.which()) {
        case capnp::schema::Type::STRUCT:
            if (depth < kMaxDepth)
                Struct(out.init(field).as<capnp::DynamicStruct>(), depth + 1);
            return;
        case capnp::schema::Type::LIST:
            if (depth < kMaxDepth && m_in.U8() % 8 != 0)
                List(out.init(field, Length()).as<capnp::DynamicList>(), depth + 1);
            return;
        case capnp::schema::Type::TEXT:
        case capnp::schema::Type::DATA:
        case capnp::schema::Type::INTERFACE:
        case capnp::schema::Type::ANY_POINTER:
            Pointer(out, field, type);
            return;
        default: {
            const capnp::DynamicValue::Reader value = Scalar(type);
            out.set(field, value);
            if (depth == 0 && type.which() == capnp::schema::Type::UINT32 && value.as<uint32_t>() < kMaxListLength)
                m_lastCount = value.as<uint32_t>();
            return;
        }
        }
    }

    void Pointer(capnp::DynamicStruct::Builder out, capnp::StructSchema::Field field, capnp::Type type)
    {
        switch (type.which()) {
        case capnp::schema::Type::TEXT: {
            auto bytes = m_in.Take(m_in.U8() % 32);
            std::string text(bytes.begin(), bytes.end());
            text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
            out.set(field, capnp::Text::Reader(text.c_str(), text.size()));
            return;
        }
        case capnp::schema::Type::DATA:
            if (m_in.U8() % 4 != 0) {
                auto bytes = m_in.Take(m_in.U8() % 64);
                out.set(field, capnp::Data::Reader(bytes.begin(), bytes.size()));
            }
            return;
        case capnp::schema::Type::INTERFACE: {
            const uint8_t pick = m_in.U8();
            if (m_objects.size() == 0 || pick % 4 == 0)
                return; // a null interface pointer
            capnp::Capability::Client object = m_objects[pick % m_objects.size()];
            out.set(field, object.castAs<capnp::DynamicCapability>(type.asInterface()));
            return;
        }
        default:
            return;
        }
    }

    void List(capnp::DynamicList::Builder out, int depth)
    {
        const capnp::Type element = out.getSchema().getElementType();
        for (uint32_t i = 0; i < out.size(); ++i) {
            switch (element.which()) {
            case capnp::schema::Type::STRUCT:
                Struct(out[i].as<capnp::DynamicStruct>(), depth);
                break;
            case capnp::schema::Type::LIST:
                if (depth < kMaxDepth)
                    List(out.init(i, Length()).as<capnp::DynamicList>(), depth + 1);
                break;
            case capnp::schema::Type::TEXT:
            case capnp::schema::Type::DATA:
            case capnp::schema::Type::INTERFACE:
            case capnp::schema::Type::ANY_POINTER:
                break; // no wire list holds these
            default:
                out.set(i, Scalar(element));
                break;
            }
        }
    }

    // Mostly the count that came before (a method's count precedes its arrays), so that the
    // arrays agree with it until a mutation makes one of them disagree.
    uint32_t Length()
    {
        const uint8_t pick = m_in.U8();
        uint32_t length = pick < 128 ? m_lastCount : pick < 224 ? pick % 5 : pick % kMaxListLength;
        length = std::min(length, m_budget);
        m_budget -= length;
        return length;
    }

    // Mostly small values and the edges of the type's range: what the callee compares against.
    uint64_t Integer(int bytes)
    {
        const uint8_t mode = m_in.U8();
        if (mode < 96)
            return mode % 8;
        if (mode < 160) {
            static const uint64_t kEdges[] = {
                ~0ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF,
                0x8000};
            return kEdges[mode % 8];
        }
        return m_in.Wide(bytes);
    }

    capnp::DynamicValue::Reader Scalar(capnp::Type type)
    {
        switch (type.which()) {
        case capnp::schema::Type::BOOL:
            return (m_in.U8() & 1) != 0;
        case capnp::schema::Type::INT8:
            return static_cast<int8_t>(Integer(1));
        case capnp::schema::Type::INT16:
            return static_cast<int16_t>(Integer(2));
        case capnp::schema::Type::INT32:
            return static_cast<int32_t>(Integer(4));
        case capnp::schema::Type::INT64:
            return static_cast<int64_t>(Integer(8));
        case capnp::schema::Type::UINT8:
            return static_cast<uint8_t>(Integer(1));
        case capnp::schema::Type::UINT16:
            return static_cast<uint16_t>(Integer(2));
        case capnp::schema::Type::UINT32:
            return static_cast<uint32_t>(Integer(4));
        case capnp::schema::Type::UINT64:
            return Integer(8);
        case capnp::schema::Type::FLOAT32: {
            const uint32_t bits = static_cast<uint32_t>(m_in.Wide(4));
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case capnp::schema::Type::FLOAT64: {
            const uint64_t bits = m_in.Wide(8);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case capnp::schema::Type::ENUM: {
            const auto enumerants = type.asEnum().getEnumerants();
            const uint8_t pick = m_in.U8();
            if (pick < 240 && enumerants.size() > 0)
                return capnp::DynamicEnum(enumerants[pick % enumerants.size()]);
            return capnp::DynamicEnum(type.asEnum(), static_cast<uint16_t>(m_in.Wide(2)));
        }
        default:
            return capnp::DynamicValue::Reader(capnp::VOID);
        }
    }

    Bytes& m_in;
    kj::ArrayPtr<capnp::Capability::Client> m_objects;
    uint32_t m_budget = kElementBudget;
    uint32_t m_lastCount = 1;
};

// A raw message copied into the parameters: whatever its pointers claim, the stub must read it
// soundly or refuse it.
void FillRaw(Bytes& in, capnp::AnyPointer::Builder params)
{
    const size_t words = in.U8();
    auto bytes = in.Take(words * sizeof(capnp::word));
    kj::Array<capnp::word> aligned = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(aligned.begin(), bytes.begin(), aligned.size() * sizeof(capnp::word));
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 8 * 1024;
    options.nestingLimit = 16;
    capnp::FlatArrayMessageReader message(aligned, options);
    params.set(message.getRoot<capnp::AnyPointer>());
}

// ---- Objects ----------------------------------------------------------------------------------------

// An echo object of iid ready to be exported (its QueryInterface calls made off the loop).
rpc::Exported ExportEcho(REFIID iid, uint64_t seed)
{
    rpc::Exported out;
    zrl::ComPtr<IUnknown> echo;
    if (FAILED(zrl::test::echo::CreateEcho(iid, seed, echo.ReleaseAndGetVoidAddress())))
        return out;
    if (FAILED(rpc::PrepareExport(echo.Get(), iid, out)))
        out = rpc::Exported{};
    return out;
}

kj::Promise<void> CallAll(capnp::Capability::Client target, const Target& kind, Bytes& in,
                          kj::ArrayPtr<capnp::Capability::Client> objects, int call)
{
    if (call == kMaxCalls || in.Remaining() == 0 || kind.methods.empty())
        return kj::READY_NOW;
    const Method& method = kind.methods[in.U8() % kind.methods.size()];
    auto request = target.typelessRequest(method.interfaceId, method.index, nullptr);
    try {
        const uint8_t form = in.U8();
        if (form < kRawBelow)
            FillRaw(in, request);
        else
            Filler(in, objects).Struct(request.initAs<capnp::DynamicStruct>(method.params), 0);
    } catch (const kj::Exception&) {
        // A raw message the reader refused: the call goes with what was copied before.
    }
    return request.send()
        .then([](capnp::Response<capnp::AnyPointer>&&) {}, [](kj::Exception&&) {})
        .then([target, &kind, &in, objects, call]() mutable {
            return CallAll(kj::mv(target), kind, in, objects, call + 1);
        });
}

void RunInput(const uint8_t* data, size_t size)
{
    Bytes in(data, size);
    std::vector<Target>& targets = Targets();
    const Target& kind = targets[in.U8() % targets.size()];
    const uint64_t seed = in.Wide(8);
    rpc::Exported target = ExportEcho(kind.wire->iid, seed);
    if (!target.object)
        return;
    // The interface pointers the calls may pass: echoes of interfaces the input names.
    std::vector<rpc::Exported> passed;
    for (int count = in.U8() % 4; count > 0; --count) {
        const Target& other = targets[in.U8() % targets.size()];
        rpc::Exported object = ExportEcho(other.wire->iid, seed + count);
        if (object.object)
            passed.push_back(std::move(object));
    }
    rpc::Runtime::Get().Sync([&]() -> kj::Promise<void> {
        auto stubFor = [](rpc::Exported&& exported) {
            const IID iid = exported.iid;
            return rpc::FindMarshaller(iid)->stub(std::move(exported), *g_server);
        };
        capnp::Capability::Client client = stubFor(std::move(target));
        kj::Vector<capnp::Capability::Client> objects;
        for (rpc::Exported& object : passed)
            objects.add(stubFor(std::move(object)));
        auto held = objects.releaseAsArray();
        auto calls = CallAll(client, kind, in, held, 0);
        // Let go of the object once the calls are answered, and wait for its release.
        return calls
            .then([client]() mutable {
                return client.castAs<zrl::rpc::wire::Unknown>().releaseRequest().send().ignoreResult().catch_(
                    [](kj::Exception&&) {});
            })
            .attach(kj::mv(held));
    });
}

// ---- Seeds ------------------------------------------------------------------------------------------

// Two seeds per interface and method: every value 1, then every value 3 (counts, list lengths and
// VARIANT types that agree with one another, outputs asked for, interface pointers passed), so
// that the stub takes the call to the object and one changed byte makes a list disagree.
int WriteSeeds(const std::filesystem::path& directory)
{
    std::filesystem::create_directories(directory);
    std::vector<Target>& targets = Targets();
    int written = 0;
    for (size_t t = 0; t < targets.size(); ++t) {
        for (size_t m = 0; m < targets[t].methods.size(); ++m) {
            for (const char value : {'\x01', '\x03'}) {
                std::string seed;
                seed.push_back(static_cast<char>(t));
                seed.append(8, '\x01');
                seed.push_back('\x01'); // one passed object: itself
                seed.push_back(static_cast<char>(t));
                seed.push_back(static_cast<char>(m));
                seed.push_back('\x40'); // structured
                seed.append(96, value);
                char name[96];
                std::snprintf(name, sizeof name, "%s-%02zu-%d", targets[t].wire->name, m, value);
                std::ofstream(directory / name, std::ios::binary) << seed;
                ++written;
            }
        }
    }
    std::printf("%d seeds written to %s\n", written, directory.c_str());
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = (*argv)[i];
        const std::string flag = "-write_seeds=";
        if (arg.rfind(flag, 0) == 0)
            std::exit(WriteSeeds(arg.substr(flag.size())));
    }
    if (std::getenv("ZRL_LOG_DIR") == nullptr)
        ::setenv("ZRL_LOG_DIR", (std::filesystem::temp_directory_path() / "zrl-stub-fuzzer-logs").c_str(), 1);
    rpc::Settings settings;
    settings.callTimeout = 10s;
    rpc::SetSettings(settings);
    rpc::Runtime::Get().Sync([] {
        auto pipe = rpc::Runtime::Get().Io().newTwoWayPipe();
        capnp::Capability::Client none(KJ_EXCEPTION(DISCONNECTED, "no bootstrap"));
        g_server = rpc::MakeConnection(kj::mv(pipe.ends[0]), capnp::rpc::twoparty::Side::SERVER, none);
        g_client = rpc::MakeConnection(kj::mv(pipe.ends[1]), capnp::rpc::twoparty::Side::CLIENT, none);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunInput(data, size);
    return 0;
}
