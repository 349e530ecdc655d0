/*
 * Simulates a sensor with a Modbus TCP endpoint and a text-command endpoint on one IPv4 address.
 * Start binds the listeners and gives each endpoint a thread in the shared Serve loop, which
 * accepts clients and passes readable ones to the endpoint's handler. The handler logs the
 * request, takes the next queued fault and sends, alters or withholds the reply. data_mutex_
 * guards the register map; state_mutex_ guards logs, faults and text state, and changed_ wakes
 * threads waiting on them. Stop wakes and joins the threads before it closes their sockets. Events
 * go out over separate connections on the caller's thread.
 */
#include "tests/support/sensor_sim/sensor_simulator.h"

#include "platform/net/errors.h"
#include "platform/net/poll.h"

#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace zrl::test {
namespace {

// This only bounds a single poll. The waker ends the poll early, so a stop does not wait for it.
constexpr Milliseconds kLoopWait{1000};
constexpr Milliseconds kSendTimeout{2000};
constexpr Milliseconds kErrorBackOff{50};
constexpr std::size_t kMaxClients = 64;
constexpr char kReplyLead = ':';
constexpr char kReplyTrail = ';';

// Modbus words are big-endian: the bytes 0x01 0x02 give 0x0102, which is 258. The caller checks
// that two bytes are there.
std::uint16_t Word(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The whole text must be one number that fits the type. For a 16-bit number "502" gives 502,
// "70000" fails as out of range and "12x" fails because parsing stops before the x.
template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Waits a little after an unexpected failure instead of spinning; false when stopping.
bool BackOff(const net::Waker& waker)
{
    // With no sockets to watch, running into the time-out is the normal outcome; a wake ends the
    // poll with another result.
    return net::Poll({}, kErrorBackOff, &waker) == WSAETIMEDOUT;
}

// Serves a listener and its clients until the waker is woken: serve(client) runs when a client
// is readable and returns false when the client is to be closed; accepted() follows every
// accepted connection. Client needs the members socket and peer.
template <typename Client, typename ServeClient, typename Accepted>
void Serve(net::Socket& listener, const net::Waker& waker, ServeClient serve, Accepted accepted)
{
    std::vector<Client> clients;
    // Entry 0 is the listener and entry i + 1 belongs to clients[i]. The list is rebuilt on each
    // round because clients come and go.
    std::vector<pollfd> entries;
    for (;;) {
        entries.clear();
        entries.push_back(pollfd{listener.Handle(), POLLIN, 0});
        for (const Client& client : clients)
            entries.push_back(pollfd{client.socket.Handle(), POLLIN, 0});
        const int result = net::Poll(entries, kLoopWait, &waker);
        if (result == WSAEINTR)
            return;
        if (result != 0) {
            // A time-out just polls again; another error waits first and ends the loop if a stop
            // comes meanwhile.
            if (result != WSAETIMEDOUT && !BackOff(waker))
                return;
            continue;
        }

        // The waker is checked before each client, so a stop need not wait until all the readable
        // ones are served.
        for (std::size_t i = 0; i < clients.size() && !waker.IsWoken(); ++i)
            if (entries[i + 1].revents != 0 && !serve(clients[i]))
                clients[i].socket.Close();
        // Closed clients are erased only after the loop, since erasing inside it would break the
        // match between clients[i] and entries[i + 1].
        std::erase_if(clients, [](const Client& client) { return !client.socket.IsOpen(); });

        if (entries[0].revents == 0)
            continue;
        Client client;
        int error;
        // One readiness report can stand for several waiting connections, so accepting goes on
        // until it fails.
        while ((error = listener.Accept(client.socket, &client.peer)) == 0) {
            if (clients.size() >= kMaxClients) {
                // A client over the limit is accepted and closed at once, so it does not linger in
                // the backlog, and it is not counted as accepted.
                client.socket.Close();
                continue;
            }
            clients.push_back(std::move(client));
            client = Client{};
            accepted();
        }
        // Out of descriptors, for example.
        if (error != WSAETIMEDOUT && !BackOff(waker))
            return;
    }
}

} // namespace

// ---- Fault ---------------------------------------------------------------------------------

Fault Fault::Delay(Milliseconds delay)
{
    // Only the delay is set. The kind stays that of a default Fault, which the handlers also use
    // when nothing is queued, so the normal reply follows late.
    Fault fault;
    fault.delay = delay;
    return fault;
}

Fault Fault::Silence()
{
    Fault fault;
    fault.kind = Kind::Silence;
    return fault;
}

Fault Fault::CloseConnection()
{
    Fault fault;
    fault.kind = Kind::Close;
    return fault;
}

Fault Fault::Exception(int code)
{
    Fault fault;
    fault.kind = Kind::Exception;
    fault.value = code;
    return fault;
}

Fault Fault::WrongUnit(std::uint8_t unit)
{
    Fault fault;
    fault.kind = Kind::WrongUnit;
    fault.value = unit;
    return fault;
}

Fault Fault::BadLength(int delta)
{
    // The delta is added to the length field alone; no bytes are added or removed. A reply
    // carrying one register has length 5, so a delta of 3 announces 8.
    Fault fault;
    fault.kind = Kind::BadLength;
    fault.value = delta;
    return fault;
}

Fault Fault::Truncate(std::size_t keep)
{
    // The count runs from the first byte of the whole reply, header included. Keeping 0 bytes
    // sends nothing and leaves the connection open.
    Fault fault;
    fault.kind = Kind::Truncate;
    fault.value = static_cast<int>(keep);
    return fault;
}

Fault Fault::Split(std::vector<std::size_t> pieces, Milliseconds gap)
{
    Fault fault;
    fault.kind = Kind::Split;
    fault.pieces = std::move(pieces);
    fault.gap = gap;
    return fault;
}

Fault Fault::Garbage(std::string bytes)
{
    Fault fault;
    fault.kind = Kind::Garbage;
    fault.bytes = std::move(bytes);
    return fault;
}

// ---- Modbus server state -------------------------------------------------------------------

struct SensorSimulator::ModbusServer
{
    // The map is made once in the simulator's constructor and outlives the context, so register
    // values survive a Stop and a new Start.
    modbus_mapping_t* mapping = nullptr;
    modbus_t* context = nullptr; // only while running; used by the Modbus thread alone
    net::Socket listener;
    // libmodbus writes a reply that is to be tampered with into capture_in; it is read back
    // from capture_out.
    net::Socket capture_in;
    net::Socket capture_out;

    ~ModbusServer()
    {
        Release();
        if (mapping)
            modbus_mapping_free(mapping);
    }

    // Returns the server to its stopped state but keeps the mapping. It also cleans up a
    // half-finished start, and a second call finds nothing left to free.
    void Release()
    {
        if (context) {
            // The descriptor in the context belongs to a net::Socket, so the context gives it up
            // before it is freed.
            modbus_set_socket(context, -1);
            modbus_free(context);
            context = nullptr;
        }
        listener.Close();
        capture_in.Close();
        capture_out.Close();
    }
};

struct SensorSimulator::ModbusClient
{
    net::Socket socket;
    net::Endpoint peer;
};

struct SensorSimulator::TextClient
{
    net::Socket socket;
    net::Endpoint peer;
    // Bytes received after the last carriage return; a command may arrive in several reads.
    std::string pending;
};

// ---- Construction and start ----------------------------------------------------------------

SensorSimulator::SensorSimulator() : SensorSimulator(Options{}) {}

SensorSimulator::SensorSimulator(Options options)
    : options_(std::move(options)), waker_(std::make_shared<net::Waker>()), modbus_(std::make_unique<ModbusServer>())
{
    if (!options_.address.empty()) {
        const auto address = net::ParseIpv4(options_.address);
        if (!address)
            throw std::invalid_argument("not an IPv4 address: " + options_.address);
        address_ = *address;
    }
    modbus_->mapping = modbus_mapping_new(options_.coils, options_.discrete_inputs, options_.holding_registers,
                                          options_.input_registers);
    if (!modbus_->mapping)
        throw std::runtime_error("modbus_mapping_new failed");
    // Every listed letter starts with an entry, so the reset commands, which only touch existing
    // entries, cover them all.
    for (char letter : kStatisticLetters)
        statistics_[letter] = "0";
}

SensorSimulator::~SensorSimulator()
{
    // The threads use the members, so they must have ended before any member is destroyed.
    Stop();
}

void SensorSimulator::Start()
{
    if (running_)
        return;
    // The waker is still woken from an earlier Stop; without the reset the new threads would end
    // at once.
    waker_->Reset();
    if (!options_.address.empty()) {
        // A configured address gets a single attempt, and its failure goes straight to the caller.
        StartOn(address_);
    } else {
        // 127.0.x.y with y in 2..254; each test program starts at its own place.
        constexpr std::uint32_t kCandidates = 256 * 253;
        const std::uint32_t first = static_cast<std::uint32_t>(::getpid()) * 97 % kCandidates;
        for (std::uint32_t i = 0;; ++i) {
            const std::uint32_t n = (first + i) % kCandidates;
            const std::uint32_t address = 0x7F000000u | ((n / 253) << 8) | (n % 253 + 2);
            try {
                StartOn(address);
                break;
            } catch (const std::runtime_error&) {
                // The first 1000 failures move on to the next address; the one after that is
                // passed on.
                if (i >= 1000)
                    throw;
            }
        }
    }
    // The listeners are already bound here, so a client connecting before its thread runs waits in
    // the backlog.
    running_ = true;
    if (options_.modbus)
        modbus_thread_ = std::thread([this] { ModbusLoop(); });
    if (options_.text)
        text_thread_ = std::thread([this] { TextLoop(); });
}

// Opens the enabled endpoints on the same address, and records it in address_ only after all of
// them succeeded. A failure throws, so that Start can try another address.
void SensorSimulator::StartOn(std::uint32_t address)
{
    const std::string address_text = net::FormatIpv4(address);
    if (options_.text) {
        text_listener_.SetWaker(waker_.get());
        if (const int error = text_listener_.Listen({address, options_.text_port}); error != 0)
            throw std::runtime_error("text endpoint " + address_text + ":" + std::to_string(options_.text_port) + ": " +
                                     net::ErrorText(error));
    }
    if (options_.modbus) {
        ModbusServer& server = *modbus_;
        server.context = modbus_new_tcp(address_text.c_str(), options_.modbus_port);
        const int fd = server.context ? modbus_tcp_listen(server.context, 16) : -1;
        const int listen_error = fd < 0 ? errno : 0;
        int pair[2] = {-1, -1};
        const bool paired = fd >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
        if (fd < 0 || !paired) {
            if (fd >= 0)
                ::close(fd);
            server.Release();
            // The text listener was opened first and must go too, or a retry would leave the
            // endpoints on different addresses.
            text_listener_.Close();
            throw std::runtime_error("Modbus endpoint " + address_text + ":" + std::to_string(options_.modbus_port) +
                                     ": " + net::ErrorText(net::WinsockError(fd < 0 ? listen_error : errno)));
        }
        // From here the net::Socket objects own the descriptors, and the libmodbus context only
        // borrows them.
        server.listener = net::Socket(fd);
        server.listener.SetWaker(waker_.get());
        server.capture_in = net::Socket(pair[0]);
        server.capture_out = net::Socket(pair[1]);
        // A client that stalls inside a frame must not hold the loop for long.
        modbus_set_byte_timeout(server.context, 0, 500000);
        modbus_set_indication_timeout(server.context, 1, 0);
    }
    address_ = address;
}

// The threads use the context and the listeners without a lock, so they are joined before anything
// is released. Do not call this from a request or command callback: it runs on one of these
// threads, which would then join itself.
void SensorSimulator::Stop()
{
    if (!running_)
        return;
    waker_->Wake();
    if (modbus_thread_.joinable())
        modbus_thread_.join();
    if (text_thread_.joinable())
        text_thread_.join();
    modbus_->Release();
    text_listener_.Close();
    running_ = false;
}

bool SensorSimulator::IsRunning() const
{
    return running_;
}

std::string SensorSimulator::Address() const
{
    return net::FormatIpv4(address_);
}

std::uint32_t SensorSimulator::AddressNumber() const
{
    return address_;
}

std::uint16_t SensorSimulator::ModbusPort() const
{
    // While listening this is the real port, which matters when the configured one is 0 and the
    // system chose. When stopped it is the configured number.
    return modbus_->listener.IsOpen() ? modbus_->listener.LocalEndpoint().port : options_.modbus_port;
}

std::uint16_t SensorSimulator::TextPort() const
{
    return text_listener_.IsOpen() ? text_listener_.LocalEndpoint().port : options_.text_port;
}

// ---- Register map --------------------------------------------------------------------------

namespace {

// Gives a reference into a libmodbus table after checking the zero-based index against the table's
// size. The reference is only protected while the caller holds data_mutex_, so each caller locks
// first.
template <typename T>
T& Element(T* table, int size, int index, const char* what)
{
    if (!table || index < 0 || index >= size)
        throw std::out_of_range(std::string(what) + " index " + std::to_string(index));
    return table[index];
}

} // namespace

void SensorSimulator::SetHoldingRegister(int index, std::uint16_t value)
{
    std::lock_guard lock(data_mutex_);
    Element(modbus_->mapping->tab_registers, modbus_->mapping->nb_registers, index, "holding register") = value;
}

void SensorSimulator::SetHoldingRegisters(int start, const std::vector<std::uint16_t>& values)
{
    // One lock covers the whole block, so a Modbus read never sees it half written. The index is
    // checked per value: with 10 registers, three values from 8 on store two and then throw at
    // index 10.
    std::lock_guard lock(data_mutex_);
    for (std::size_t i = 0; i < values.size(); ++i)
        Element(modbus_->mapping->tab_registers, modbus_->mapping->nb_registers, start + static_cast<int>(i),
                "holding register") = values[i];
}

std::uint16_t SensorSimulator::HoldingRegister(int index) const
{
    std::lock_guard lock(data_mutex_);
    return Element(modbus_->mapping->tab_registers, modbus_->mapping->nb_registers, index, "holding register");
}

void SensorSimulator::SetInputRegister(int index, std::uint16_t value)
{
    std::lock_guard lock(data_mutex_);
    Element(modbus_->mapping->tab_input_registers, modbus_->mapping->nb_input_registers, index, "input register") =
        value;
}

std::uint16_t SensorSimulator::InputRegister(int index) const
{
    std::lock_guard lock(data_mutex_);
    return Element(modbus_->mapping->tab_input_registers, modbus_->mapping->nb_input_registers, index,
                   "input register");
}

void SensorSimulator::SetCoil(int index, bool on)
{
    std::lock_guard lock(data_mutex_);
    // libmodbus keeps one byte per coil, holding 0 or 1.
    Element(modbus_->mapping->tab_bits, modbus_->mapping->nb_bits, index, "coil") = on ? 1 : 0;
}

bool SensorSimulator::Coil(int index) const
{
    std::lock_guard lock(data_mutex_);
    return Element(modbus_->mapping->tab_bits, modbus_->mapping->nb_bits, index, "coil") != 0;
}

void SensorSimulator::SetDiscreteInput(int index, bool on)
{
    std::lock_guard lock(data_mutex_);
    Element(modbus_->mapping->tab_input_bits, modbus_->mapping->nb_input_bits, index, "discrete input") = on ? 1 : 0;
}

bool SensorSimulator::DiscreteInput(int index) const
{
    std::lock_guard lock(data_mutex_);
    return Element(modbus_->mapping->tab_input_bits, modbus_->mapping->nb_input_bits, index, "discrete input") != 0;
}

// ---- Logs and fault scripts ----------------------------------------------------------------

void SensorSimulator::QueueModbusFault(Fault fault)
{
    // Each request uses up one fault, in the order they were queued.
    std::lock_guard lock(state_mutex_);
    modbus_faults_.push_back(std::move(fault));
}

void SensorSimulator::ClearModbusFaults()
{
    std::lock_guard lock(state_mutex_);
    modbus_faults_.clear();
}

std::vector<ModbusRequest> SensorSimulator::ModbusRequests() const
{
    // The log is copied under the lock, so the caller can look through it while the thread appends
    // more.
    std::lock_guard lock(state_mutex_);
    return modbus_log_;
}

void SensorSimulator::ClearModbusRequests()
{
    std::lock_guard lock(state_mutex_);
    modbus_log_.clear();
}

bool SensorSimulator::WaitForModbusRequests(std::size_t count, Milliseconds timeout) const
{
    // The condition runs while WaitFor holds state_mutex_, so it reads the log directly; an
    // accessor that locks again would deadlock. The count starts anew after ClearModbusRequests.
    return WaitFor([&] { return modbus_log_.size() >= count; }, timeout);
}

std::size_t SensorSimulator::ModbusConnectionsAccepted() const
{
    std::lock_guard lock(state_mutex_);
    return modbus_connections_;
}

bool SensorSimulator::WaitForModbusConnections(std::size_t count, Milliseconds timeout) const
{
    // Start and Stop do not reset this counter, so the count to wait for is a total over restarts.
    return WaitFor([&] { return modbus_connections_ >= count; }, timeout);
}

void SensorSimulator::QueueTextFault(Fault fault)
{
    // These kinds alter Modbus fields. Rejecting them here makes the test fail where it queues
    // them; the text handler would treat them as a normal reply.
    if (fault.kind == Fault::Kind::Exception || fault.kind == Fault::Kind::WrongUnit ||
        fault.kind == Fault::Kind::BadLength)
        throw std::invalid_argument("not a fault of the text endpoint");
    std::lock_guard lock(state_mutex_);
    text_faults_.push_back(std::move(fault));
}

void SensorSimulator::ClearTextFaults()
{
    std::lock_guard lock(state_mutex_);
    text_faults_.clear();
}

std::vector<TextCommand> SensorSimulator::TextCommands() const
{
    std::lock_guard lock(state_mutex_);
    return text_log_;
}

void SensorSimulator::ClearTextCommands()
{
    std::lock_guard lock(state_mutex_);
    text_log_.clear();
}

bool SensorSimulator::WaitForTextCommands(std::size_t count, Milliseconds timeout) const
{
    return WaitFor([&] { return text_log_.size() >= count; }, timeout);
}

std::size_t SensorSimulator::TextConnectionsAccepted() const
{
    std::lock_guard lock(state_mutex_);
    return text_connections_;
}

bool SensorSimulator::WaitFor(const std::function<bool()>& ready, Milliseconds timeout) const
{
    std::unique_lock lock(state_mutex_);
    // The condition is tested before waiting, so a count already reached returns at once. The
    // result is false only when the condition is still unmet at the time-out.
    return changed_.wait_for(lock, timeout, ready);
}

// An empty queue gives no value, which both handlers turn into a default Fault and thus a normal
// reply.
std::optional<Fault> SensorSimulator::NextFault(std::deque<Fault>& queue)
{
    std::lock_guard lock(state_mutex_);
    if (queue.empty())
        return std::nullopt;
    Fault fault = std::move(queue.front());
    queue.pop_front();
    return fault;
}

// Returns true when the full delay passed and false when a stop cut it short. Callers then leave
// without sending.
bool SensorSimulator::Pause(Milliseconds delay) const
{
    // Without a delay there is no poll, but a stop is still noticed.
    if (delay.count() <= 0)
        return !waker_->IsWoken();
    return net::Poll({}, delay, waker_.get()) == WSAETIMEDOUT;
}

// Sends the given piece sizes with a gap between them, then the rest at once. An 11-byte reply
// with pieces 2 and 3 goes out as 2, 3 and 6 bytes. False means a failed send or a stop during a
// gap, and the callers then close the connection.
bool SensorSimulator::SendPieces(net::Socket& socket, std::string_view bytes, const Fault& fault)
{
    std::size_t position = 0;
    for (std::size_t piece : fault.pieces) {
        if (position >= bytes.size())
            break;
        // substr shortens a piece that is larger than what is left.
        const std::string_view part = bytes.substr(position, piece);
        if (!socket.Send(part, kSendTimeout).ok())
            return false;
        position += part.size();
        if (position < bytes.size() && !Pause(fault.gap))
            return false;
    }
    // With no pieces listed, this sends everything in one go.
    return position >= bytes.size() || socket.Send(bytes.substr(position), kSendTimeout).ok();
}

// ---- Modbus endpoint -----------------------------------------------------------------------

void SensorSimulator::ModbusLoop()
{
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    Serve<ModbusClient>(
        modbus_->listener, *waker_,
        [&](ModbusClient& client) {
            // All clients share one context, so it is pointed at the client's socket before each
            // receive. The other clients wait until this frame is complete or has timed out.
            modbus_set_socket(modbus_->context, client.socket.Handle());
            const int length = modbus_receive(modbus_->context, query);
            // -1: the peer closed, a frame was broken or stalled; a stale byte must not be
            // taken as the start of the next request, so the connection goes.
            bool close = length < 0;
            // A length of 0 is a frame libmodbus wants ignored: it is neither logged nor answered,
            // and the connection stays.
            if (length > 0)
                HandleModbusRequest(client.socket, query, length, client.peer, close);
            return !close;
        },
        [this] { CountConnection(modbus_connections_); });
    // The context must not keep the descriptor of a client that is about to go away.
    modbus_set_socket(modbus_->context, -1);
}

// The counter must be a member guarded by state_mutex_. The notification follows the unlock, so a
// woken waiter can take the mutex at once.
void SensorSimulator::CountConnection(std::size_t& counter)
{
    {
        std::lock_guard lock(state_mutex_);
        ++counter;
    }
    changed_.notify_all();
}

// Logs the request before it is carried out, so a test that has seen a write in the log cannot yet
// rely on the register having changed. Setting close makes Serve drop the client.
void SensorSimulator::HandleModbusRequest(net::Socket& client, const std::uint8_t* query, int length,
                                          const net::Endpoint& peer, bool& close)
{
    ModbusRequest request;
    request.raw.assign(query, query + length);
    request.peer = peer;
    // Eight bytes cover the 7-byte header and the function code. For a shorter frame only the raw
    // bytes and the peer are filled in.
    if (length >= 8) {
        request.transaction_id = Word(query);
        request.protocol_id = Word(query + 2);
        request.length = Word(query + 4);
        request.unit_id = query[6];
        request.function = query[7];
    }
    if (length >= 12) {
        request.address = Word(query + 8);
        // The second word means different things: the bytes 00 10 00 02 are address 16 with count
        // 2 in a read, but address 16 with count 1 and value 2 in a single-register write.
        if (request.function == MODBUS_FC_WRITE_SINGLE_COIL || request.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
            request.count = 1;
            request.value = Word(query + 10);
        } else {
            request.count = Word(query + 10);
        }
    }
    {
        std::lock_guard lock(state_mutex_);
        modbus_log_.push_back(request);
    }
    changed_.notify_all();
    // The callback runs on the Modbus thread with no lock held, so it may use the locking methods.
    // A fault it queues can still apply to this very request, because the queue is read
    // afterwards.
    if (options_.on_modbus_request)
        options_.on_modbus_request(request);

    const Fault fault = NextFault(modbus_faults_).value_or(Fault{});
    // The delay applies to every kind of fault. On a stop the request is dropped without being
    // carried out.
    if (!Pause(fault.delay))
        return;

    ModbusServer& server = *modbus_;
    switch (fault.kind) {
    case Fault::Kind::Reply: {
        // modbus_reply both reads and changes the map, since it carries out write requests.
        std::lock_guard lock(data_mutex_);
        modbus_set_socket(server.context, client.Handle());
        close = modbus_reply(server.context, query, length, server.mapping) < 0;
        return;
    }
    // The request is not carried out either, so a write leaves the map unchanged, and the client
    // runs into its own time-out on an open connection.
    case Fault::Kind::Silence:
        return;
    case Fault::Kind::Close:
        close = true;
        return;
    case Fault::Kind::Exception:
        modbus_set_socket(server.context, client.Handle());
        // The exception reply is built without the map, so a write is not carried out and
        // data_mutex_ is not needed.
        close = modbus_reply_exception(server.context, query, static_cast<unsigned>(fault.value)) < 0;
        return;
    case Fault::Kind::Garbage:
        close = !SendPieces(client, fault.bytes, fault);
        return;
    case Fault::Kind::WrongUnit:
    case Fault::Kind::BadLength:
    case Fault::Kind::Truncate:
    case Fault::Kind::Split:
        // These kinds start from a genuine reply, so the request does take effect on the map.
        break;
    }

    // Let libmodbus build the genuine reply into the capture pair, then tamper with it.
    std::string reply;
    {
        std::lock_guard lock(data_mutex_);
        modbus_set_socket(server.context, server.capture_in.Handle());
        const int size = modbus_reply(server.context, query, length, server.mapping);
        if (size > 0) {
            reply.resize(static_cast<std::size_t>(size));
            // Reading exactly the number of bytes written leaves the pair empty; leftovers would
            // end up at the start of the next captured reply.
            const auto read = server.capture_out.ReceiveExact(
                std::span(reinterpret_cast<std::uint8_t*>(reply.data()), reply.size()), kSendTimeout);
            reply.resize(read.bytes);
        }
    }
    // The changes below reach up to byte 6, so a complete header is required. A missing or short
    // reply closes the connection instead.
    if (reply.size() < 8) {
        close = true;
        return;
    }
    switch (fault.kind) {
    case Fault::Kind::WrongUnit:
        // Byte 6 is the unit identifier, the last byte of the header.
        reply[6] = static_cast<char>(fault.value);
        break;
    case Fault::Kind::BadLength: {
        // The sum is cut to 16 bits, so a length of 5 with a delta of -6 becomes 65535.
        const auto field =
            static_cast<std::uint16_t>(Word(reinterpret_cast<const std::uint8_t*>(reply.data()) + 4) + fault.value);
        reply[4] = static_cast<char>(field >> 8);
        reply[5] = static_cast<char>(field & 0xFF);
        break;
    }
    case Fault::Kind::Truncate:
        // A negative count becomes 0 before the conversion to unsigned, and the minimum keeps
        // resize from padding a short reply with zero bytes.
        reply.resize(std::min(reply.size(), static_cast<std::size_t>(std::max(fault.value, 0))));
        break;
    default:
        break;
    }
    // A split reply gets here unchanged; its list of pieces does the work in SendPieces.
    close = !SendPieces(client, reply, fault);
}

// ---- Text-command endpoint -----------------------------------------------------------------

void SensorSimulator::SetStatistic(char letter, std::string value)
{
    std::lock_guard lock(state_mutex_);
    // A letter outside kStatisticLetters is stored too. It is answered when asked for singly but
    // does not appear in the full list.
    statistics_[letter] = std::move(value);
}

std::string SensorSimulator::Statistic(char letter) const
{
    std::lock_guard lock(state_mutex_);
    const auto it = statistics_.find(letter);
    return it == statistics_.end() ? "0" : it->second;
}

void SensorSimulator::SetProductNumber(std::string value)
{
    std::lock_guard lock(state_mutex_);
    product_number_ = std::move(value);
}

std::string SensorSimulator::ProductNumber() const
{
    std::lock_guard lock(state_mutex_);
    return product_number_;
}

void SensorSimulator::SetReplyStatus(std::optional<char> status)
{
    std::lock_guard lock(state_mutex_);
    reply_status_ = status;
}

std::optional<net::Endpoint> SensorSimulator::EventTarget() const
{
    std::lock_guard lock(state_mutex_);
    return event_target_;
}

bool SensorSimulator::EventSendingEnabled() const
{
    std::lock_guard lock(state_mutex_);
    return event_sending_;
}

// Reads reply_status_ without locking, so the caller must hold state_mutex_. The payload 0 becomes
// "$:0;" and a carriage return; with status A it is "%:A$:0;" and a carriage return.
std::string SensorSimulator::FrameReply(const std::string& payload) const
{
    std::string reply;
    if (reply_status_) {
        reply += "%:";
        reply += *reply_status_;
    }
    reply += '$';
    reply += kReplyLead;
    reply += payload;
    reply += kReplyTrail;
    reply += '\r';
    return reply;
}

// Carries out one command under a single lock, so its change and its reply belong together. No
// value means that nothing is sent, which is also the outcome for unknown commands.
std::optional<std::string> SensorSimulator::AnswerCommand(std::string_view command)
{
    if (!command.empty() && command.back() == '\r')
        command.remove_suffix(1);
    std::lock_guard lock(state_mutex_);

    if (command == "#Ii") {
        std::string payload;
        for (char letter : kStatisticLetters) {
            if (!payload.empty())
                payload += ' ';
            payload += statistics_[letter];
        }
        return FrameReply(payload);
    }
    // This must be tested before the single-letter query below, which would take the four
    // characters as a question for letter z.
    if (command == "#Iiz") {
        for (auto& entry : statistics_)
            entry.second = "0";
        return FrameReply("0");
    }
    if (command.size() == 5 && command.starts_with("#Iiz")) {
        // An unknown letter is not added, yet the reply is the same.
        if (const auto it = statistics_.find(command[4]); it != statistics_.end())
            it->second = "0";
        return FrameReply("0");
    }
    if (command.size() == 4 && command.starts_with("#Ii")) {
        const auto it = statistics_.find(command[3]);
        return FrameReply(it == statistics_.end() ? "0" : it->second);
    }
    if (command == "#PQ")
        return FrameReply("PQ " + product_number_);
    if (command.starts_with("#PI ")) {
        const std::string_view digits = command.substr(4);
        // The text is stored as sent, without a check that it holds digits; an empty one becomes
        // "0". "#PI 42" is answered with 42.
        product_number_ = digits.empty() ? "0" : std::string(digits);
        return FrameReply(product_number_);
    }
    if (command.starts_with("#FSA ")) {
        const std::string_view arguments = command.substr(5);
        const auto blank = arguments.find(' ');
        if (blank != std::string_view::npos) {
            const auto address = ParseDecimal<std::uint32_t>(arguments.substr(0, blank));
            const auto port = ParseDecimal<std::uint16_t>(arguments.substr(blank + 1));
            if (address && port)
                event_target_ = net::Endpoint{*address, *port};
        }
        return std::nullopt;
    }
    // The switch is only recorded for EventSendingEnabled; SendEvent does not consult it.
    if (command == "#FSS1" || command == "#FSS0")
        event_sending_ = command == "#FSS1";
    return std::nullopt;
}

void SensorSimulator::TextLoop()
{
    std::uint8_t buffer[512];
    Serve<TextClient>(
        text_listener_, *waker_,
        [&](TextClient& client) {
            const net::IoResult read = client.socket.ReceiveSome(buffer, Milliseconds(0));
            // Nothing to read after all is no reason to drop the client.
            if (read.error == WSAETIMEDOUT)
                return true;
            bool close = !read.ok();
            client.pending.append(reinterpret_cast<const char*>(buffer), read.bytes);
            std::size_t end;
            // One read may hold several commands: "#Ii", "#PQ" and "#P" with a carriage return
            // after the first two runs two commands and keeps "#P" for later. A fault that closes
            // the connection leaves the rest unprocessed.
            while (!close && (end = client.pending.find('\r')) != std::string::npos) {
                // The carriage return stays on the command, so the log shows it as sent.
                std::string command = client.pending.substr(0, end + 1);
                client.pending.erase(0, end + 1);
                HandleTextCommand(client, std::move(command), close);
            }
            // The peer went away in the middle of a command: log what it sent.
            if (!read.ok() && !client.pending.empty())
                RecordTextCommand(TextCommand{std::move(client.pending), client.peer});
            return !close;
        },
        [this] { CountConnection(text_connections_); });
}

void SensorSimulator::RecordTextCommand(const TextCommand& command)
{
    {
        std::lock_guard lock(state_mutex_);
        text_log_.push_back(command);
    }
    changed_.notify_all();
    // The callback runs on the text thread without a lock and before the fault is taken, so it can
    // still queue one for this command.
    if (options_.on_text_command)
        options_.on_text_command(command);
}

void SensorSimulator::HandleTextCommand(TextClient& client, std::string command, bool& close)
{
    // The command always takes effect, before it is logged, so that whoever waits for the log
    // sees the effect; the faults only concern the reply.
    const std::optional<std::string> reply = AnswerCommand(command);
    RecordTextCommand(TextCommand{command, client.peer});

    const Fault fault = NextFault(text_faults_).value_or(Fault{});
    if (!Pause(fault.delay))
        return;
    switch (fault.kind) {
    case Fault::Kind::Silence:
        return;
    case Fault::Kind::Close:
        close = true;
        return;
    case Fault::Kind::Garbage:
        // Garbage goes out even for a command that has no reply, unlike a truncated reply.
        close = !SendPieces(client.socket, fault.bytes, fault);
        return;
    case Fault::Kind::Truncate:
        if (reply)
            close = !SendPieces(client.socket,
                                std::string_view(*reply).substr(0, static_cast<std::size_t>(std::max(fault.value, 0))),
                                fault);
        return;
    // Normal and split replies share this path, since SendPieces sends everything at once when no
    // pieces are listed.
    default:
        if (reply)
            close = !SendPieces(client.socket, *reply, fault);
        return;
    }
}

// ---- Events --------------------------------------------------------------------------------

std::string SensorSimulator::EventMessage(std::string_view text, std::string_view middle)
{
    std::string message = "MESSAGE: Event";
    message += middle;
    message += "PARAM: ";
    message += text;
    message += '\n';
    return message;
}

std::string SensorSimulator::EventMessageOfSize(std::string_view text, std::size_t size)
{
    // This is the smallest message: both line breaks, no filler. For the text "abc" it is 14 + 4 +
    // 7 + 3 + 1 = 29 bytes, so a size of 40 gets 11 dots between the breaks.
    const std::size_t fixed = EventMessage(text, "\r\n\r\n").size();
    if (size < fixed)
        throw std::invalid_argument("event message too small for its text");
    std::string middle = "\r\n";
    middle.append(size - fixed, '.');
    middle += "\r\n";
    return EventMessage(text, middle);
}

int SensorSimulator::EventConnection::Send(std::string_view bytes, Milliseconds timeout)
{
    return socket_.Send(bytes, timeout).error;
}

void SensorSimulator::EventConnection::Close()
{
    // Ending the sending side first lets the receiver read the last bytes and then see a regular
    // end of the stream.
    if (socket_.IsOpen())
        socket_.Shutdown(net::Socket::Direction::Send);
    socket_.Close();
}

int SensorSimulator::OpenEventConnection(const net::Endpoint& target, EventConnection& connection,
                                         Milliseconds timeout) const
{
    // A connection object can be reused: an earlier connection is closed first, and after any
    // failure the object is left closed.
    connection.socket_.Close();
    if (const int error = connection.socket_.Open(); error != 0)
        return error;
    // Sent from the device's own address, so the receiver can tell the devices apart.
    if (const int error = connection.socket_.Bind({address_, 0}); error != 0) {
        connection.socket_.Close();
        return error;
    }
    // The local port was left at 0 in the bind, so the system picks one for each connection.
    const int error = connection.socket_.Connect(target, timeout);
    if (error != 0)
        connection.socket_.Close();
    return error;
}

int SensorSimulator::SendEvent(const net::Endpoint& target, std::string_view bytes, Milliseconds timeout) const
{
    EventConnection connection;
    if (const int error = OpenEventConnection(target, connection, timeout); error != 0)
        return error;
    // The connection is closed whether or not the send succeeded, and the send's error is what the
    // caller gets.
    const int error = connection.Send(bytes, timeout);
    connection.Close();
    return error;
}

int SensorSimulator::SendEvent(std::string_view bytes, Milliseconds timeout) const
{
    // The target is the one last set by an #FSA command; before any such command the call fails
    // without opening a connection.
    const auto target = EventTarget();
    if (!target)
        return WSAENOTCONN;
    return SendEvent(*target, bytes, timeout);
}

} // namespace zrl::test
