// A simulated sensor for tests: one device on its own loopback address (127.0.0.2, 127.0.0.3,
// ...) with
//  - a Modbus/TCP server built on libmodbus, with registers and coils the test sets and reads,
//    a script of faults applied to the next requests, and a log of every request;
//  - the text-command endpoint (port 3246 unless configured) answering the statistics, product
//    and event set-up commands, with its own fault script and a log of every command;
//  - an event sender that connects from the device's address to an event port and sends event
//    messages.
// Each endpoint runs on a thread of its own; Stop (or the destructor) wakes and joins them.
#pragma once

#include "platform/net/address.h"
#include "platform/net/socket.h"
#include "platform/net/waker.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zrl::test {

using Milliseconds = std::chrono::milliseconds;

// One Modbus/TCP request as the simulator received it.
struct ModbusRequest
{
    std::uint16_t transaction_id = 0;
    std::uint16_t protocol_id = 0;
    std::uint16_t length = 0; // the header's length field
    std::uint8_t unit_id = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;     // as on the wire: zero-based (item address − 1)
    std::uint16_t count = 0;       // quantity of a read or multiple write; 1 for functions 5 and 6
    std::uint16_t value = 0;       // functions 5 and 6: the value written
    std::vector<std::uint8_t> raw; // the whole frame, header included
    net::Endpoint peer;
};

// One text command exactly as received, its CR included (a fragment that the peer closed on
// has none).
struct TextCommand
{
    std::string text;
    net::Endpoint peer;
};

// What the simulator does with the next request (Modbus) or command (text) instead of a plain
// answer. Every fault first waits its delay (interrupted by Stop).
struct Fault
{
    enum class Kind
    {
        Reply,     // the normal reply (after the delay)
        Silence,   // no reply; the connection stays open
        Close,     // close the connection without a reply
        Exception, // Modbus: exception reply with code `value` (modbus_reply_exception)
        WrongUnit, // Modbus: the normal reply with unit identifier `value`
        BadLength, // Modbus: the normal reply with `value` added to its length field
        Truncate,  // only the first `value` bytes of the normal reply, then silence
        Split,     // the normal reply in pieces of the sizes in `pieces` (the rest last), `gap` apart
        Garbage,   // `bytes` instead of the reply
    };

    Kind kind = Kind::Reply;
    Milliseconds delay{0};
    int value = 0;
    std::vector<std::size_t> pieces;
    Milliseconds gap{0};
    std::string bytes;

    static Fault Delay(Milliseconds delay);
    static Fault Silence();
    static Fault CloseConnection();
    static Fault Exception(int code);
    static Fault WrongUnit(std::uint8_t unit);
    static Fault BadLength(int delta);
    static Fault Truncate(std::size_t keep);
    static Fault Split(std::vector<std::size_t> pieces, Milliseconds gap);
    static Fault Garbage(std::string bytes);
};

class SensorSimulator
{
public:
    struct Options
    {
        // The device's own loopback address. Empty: Start picks the first free one from
        // 127.0.0.2 on, starting at an offset derived from the process id, so that test programs
        // running in parallel each get their own (see Address()).
        std::string address = "127.0.0.2";

        bool modbus = true;
        std::uint16_t modbus_port = 0; // 0: a free port (ModbusPort())
        int coils = 1000;
        int discrete_inputs = 1000;
        int holding_registers = 1000;
        int input_registers = 1000;

        bool text = true;
        std::uint16_t text_port = 3246; // 0: a free port (TextPort())

        // Called on the endpoint's thread after the entry was logged, with no lock held.
        std::function<void(const ModbusRequest&)> on_modbus_request;
        std::function<void(const TextCommand&)> on_text_command;
    };

    SensorSimulator();
    explicit SensorSimulator(Options options);
    ~SensorSimulator();
    SensorSimulator(const SensorSimulator&) = delete;
    SensorSimulator& operator=(const SensorSimulator&) = delete;

    // Binds the endpoints and starts their threads; throws std::runtime_error when an endpoint
    // cannot be bound. Stop closes all connections and joins the threads; it may be called
    // more than once, and Start may follow (with fresh connections; registers and logs stay).
    void Start();
    void Stop();
    bool IsRunning() const;

    std::string Address() const;
    std::uint32_t AddressNumber() const;
    std::uint16_t ModbusPort() const;
    std::uint16_t TextPort() const;
    net::Endpoint ModbusEndpoint() const { return {AddressNumber(), ModbusPort()}; }
    net::Endpoint TextEndpoint() const { return {AddressNumber(), TextPort()}; }

    // ---- Modbus data, indexed by the zero-based wire address; throws std::out_of_range ----
    void SetHoldingRegister(int index, std::uint16_t value);
    void SetHoldingRegisters(int start, const std::vector<std::uint16_t>& values);
    std::uint16_t HoldingRegister(int index) const;
    void SetInputRegister(int index, std::uint16_t value);
    std::uint16_t InputRegister(int index) const;
    void SetCoil(int index, bool on);
    bool Coil(int index) const;
    void SetDiscreteInput(int index, bool on);
    bool DiscreteInput(int index) const;

    // ---- Modbus faults and log ----
    void QueueModbusFault(Fault fault);
    void ClearModbusFaults();
    std::vector<ModbusRequest> ModbusRequests() const;
    void ClearModbusRequests();
    // True once at least `count` requests are in the log.
    bool WaitForModbusRequests(std::size_t count, Milliseconds timeout) const;
    std::size_t ModbusConnectionsAccepted() const;
    bool WaitForModbusConnections(std::size_t count, Milliseconds timeout) const;

    // ---- Text commands ----
    // The ten statistics t, m, c, f, q, i, n, x, a, b (in the order of the "#Ii" reply).
    static constexpr std::string_view kStatisticLetters = "tmcfqinxab";
    void SetStatistic(char letter, std::string value);
    std::string Statistic(char letter) const;
    void SetProductNumber(std::string value);
    std::string ProductNumber() const;
    // A status mark "%:<status>" in front of every reply (none by default).
    void SetReplyStatus(std::optional<char> status);

    void QueueTextFault(Fault fault); // throws std::invalid_argument for Modbus-only kinds
    void ClearTextFaults();
    std::vector<TextCommand> TextCommands() const;
    void ClearTextCommands();
    bool WaitForTextCommands(std::size_t count, Milliseconds timeout) const;
    std::size_t TextConnectionsAccepted() const;

    // The reply that a command gets without faults; nullopt for commands without a reply.
    // Takes effect like a received command ("#PI 5" sets the product number).
    std::optional<std::string> AnswerCommand(std::string_view command);

    // The event target from the last "#FSA", and the state from "#FSS1"/"#FSS0".
    std::optional<net::Endpoint> EventTarget() const;
    bool EventSendingEnabled() const;

    // ---- Events ----
    // "MESSAGE: Event" + middle + "PARAM: " + text + "\n".
    static std::string EventMessage(std::string_view text, std::string_view middle = "\r\n");
    // An event message of exactly `size` bytes (the middle padded); throws std::invalid_argument
    // when the size is too small for the text.
    static std::string EventMessageOfSize(std::string_view text, std::size_t size);

    // A connection from the device's address to an event port.
    class EventConnection
    {
    public:
        EventConnection() = default;
        bool IsOpen() const { return socket_.IsOpen(); }
        int Send(std::string_view bytes, Milliseconds timeout);
        void Close(); // orderly: shutdown for sending, then close
        net::Endpoint LocalEndpoint() const { return socket_.LocalEndpoint(); }

    private:
        friend class SensorSimulator;
        net::Socket socket_;
    };

    // 0 or the Winsock error of the bind or connect.
    int OpenEventConnection(const net::Endpoint& target, EventConnection& connection,
                            Milliseconds timeout = Milliseconds(2000)) const;
    // Connects, sends all bytes and closes; 0 or the Winsock error.
    int SendEvent(const net::Endpoint& target, std::string_view bytes, Milliseconds timeout = Milliseconds(2000)) const;
    // The same to the target of the last "#FSA"; WSAENOTCONN when there is none.
    int SendEvent(std::string_view bytes, Milliseconds timeout = Milliseconds(2000)) const;

private:
    struct ModbusServer;
    struct ModbusClient;
    struct TextClient;

    void StartOn(std::uint32_t address);
    void ModbusLoop();
    void TextLoop();
    void HandleModbusRequest(net::Socket& client, const std::uint8_t* query, int length, const net::Endpoint& peer,
                             bool& close);
    void HandleTextCommand(TextClient& client, std::string command, bool& close);
    void RecordTextCommand(const TextCommand& command);
    void CountConnection(std::size_t& counter);
    bool Pause(Milliseconds delay) const; // false when Stop interrupted it
    bool SendPieces(net::Socket& socket, std::string_view bytes, const Fault& fault);
    std::optional<Fault> NextFault(std::deque<Fault>& queue);
    std::string FrameReply(const std::string& payload) const;
    bool WaitFor(const std::function<bool()>& ready, Milliseconds timeout) const;

    Options options_;
    std::uint32_t address_ = 0;
    std::shared_ptr<net::Waker> waker_;
    std::unique_ptr<ModbusServer> modbus_;
    net::Socket text_listener_;
    std::thread modbus_thread_;
    std::thread text_thread_;
    bool running_ = false;

    // data_mutex_ guards the register map (it is held while libmodbus answers a request).
    mutable std::mutex data_mutex_;

    // state_mutex_ guards everything below; changed_ signals every addition to a log.
    mutable std::mutex state_mutex_;
    mutable std::condition_variable changed_;
    std::deque<Fault> modbus_faults_;
    std::deque<Fault> text_faults_;
    std::vector<ModbusRequest> modbus_log_;
    std::vector<TextCommand> text_log_;
    std::size_t modbus_connections_ = 0;
    std::size_t text_connections_ = 0;
    std::map<char, std::string> statistics_;
    std::string product_number_ = "1";
    std::optional<char> reply_status_;
    std::optional<net::Endpoint> event_target_;
    bool event_sending_ = false;
};

} // namespace zrl::test
