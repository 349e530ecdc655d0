// The simulated sensor, checked against libmodbus's own client and against raw sockets.

#include "tests/support/sensor_sim/sensor_simulator.h"

#include "platform/net/errors.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <future>
#include <memory>

using namespace std::chrono_literals;
using zrl::net::Endpoint;
using zrl::net::Socket;
using zrl::test::Fault;
using zrl::test::SensorSimulator;

namespace {

// A writable view of the string's own storage, so received bytes land in the string. It covers
// size(), not capacity, so callers size the string first, and the string must not be resized while
// the view is in use.
std::span<std::uint8_t> Bytes(std::string& text)
{
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

SensorSimulator::Options FreePorts()
{
    SensorSimulator::Options options;
    options.address = "127.0.0.2";
    options.modbus_port = 0;
    options.text_port = 0;
    return options;
}

// Owns a libmodbus context and its connection. The destructor body closes the socket, then the
// unique_ptr frees the context; modbus_free alone would leave the socket open.
struct ModbusClient
{
    std::unique_ptr<modbus_t, decltype(&modbus_free)> context{nullptr, &modbus_free};

    ModbusClient(const SensorSimulator& sim, std::chrono::milliseconds timeout = 2s)
    {
        context.reset(modbus_new_tcp(sim.Address().c_str(), sim.ModbusPort()));
        EXPECT_TRUE(context);
        // libmodbus takes seconds and microseconds separately: 300 ms becomes 0 and 300000, 2 s
        // becomes 2 and 0.
        modbus_set_response_timeout(context.get(), static_cast<std::uint32_t>(timeout.count() / 1000),
                                    static_cast<std::uint32_t>(timeout.count() % 1000 * 1000));
        // EXPECT rather than ASSERT, because the fatal macros contain a return that a constructor
        // does not allow. After a failed connect the test goes on and its requests fail too.
        EXPECT_EQ(modbus_connect(context.get()), 0) << modbus_strerror(errno);
    }
    ~ModbusClient()
    {
        if (context)
            modbus_close(context.get());
    }
    modbus_t* operator*() const { return context.get(); }
};

// A Modbus read-holding-registers frame as the server's protocol code builds it.
std::string ReadHoldingFrame(std::uint8_t unit, std::uint16_t address, std::uint16_t count)
{
    // The braced list keeps the zero bytes, where a string literal would end at the first one. The
    // 6 counts what follows the length field: unit, function, address and count.
    // ReadHoldingFrame(1, 0, 2) gives 00 00 00 00 00 06 01 03 00 00 00 02.
    return std::string{0,
                       0,
                       0,
                       0,
                       0,
                       6,
                       static_cast<char>(unit),
                       3,
                       static_cast<char>(address >> 8),
                       static_cast<char>(address & 0xFF),
                       static_cast<char>(count >> 8),
                       static_cast<char>(count & 0xFF)};
}

// Reads `size` bytes (fewer when the time-out, an error or the peer's close comes first).
std::string Read(Socket& socket, std::size_t size)
{
    std::string bytes(size, '\0');
    // Cutting the string to the received count makes a short read show up as a size mismatch
    // instead of trailing zero bytes.
    bytes.resize(socket.ReceiveExact(Bytes(bytes), 2s).bytes);
    return bytes;
}

// True when nothing more arrives for a while.
bool Quiet(Socket& socket)
{
    // Any result but a time-out counts as not quiet. A passing check costs the full 100 ms.
    return socket.WaitReadable(100ms) == WSAETIMEDOUT;
}

// Gives each test its own running simulator, so logs, connection counts and queued faults start
// empty and the exact counts below hold.
class SimulatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.SetHoldingRegisters(0, {0x1234, 0xABCD, 3});
        sim.Start();
    }

    // Uses EXPECT since ASSERT works only in functions returning void; a socket that failed to
    // connect is still returned.
    Socket Connect(Endpoint endpoint)
    {
        Socket socket;
        EXPECT_EQ(socket.Connect(endpoint, 2s), 0);
        return socket;
    }

    // As a fixture member it outlives the sockets and clients that are local to a test body.
    SensorSimulator sim{FreePorts()};
};

// Reply to ReadHoldingFrame(1, 0, 2) with the registers from SetUp, 13 bytes in all. The length 7
// covers unit 1, function 3, byte count 4 and the four data bytes. The header comes from a list
// because it contains zeros.
const std::string kNormalReply = std::string{0, 0, 0, 0, 0, 7, 1, 3, 4} + "\x12\x34\xAB\xCD";

} // namespace

TEST_F(SimulatorTest, ServesLibmodbusClient)
{
    ModbusClient client(sim);
    modbus_set_slave(*client, 7);

    std::uint16_t registers[3] = {};
    ASSERT_EQ(modbus_read_registers(*client, 0, 3, registers), 3) << modbus_strerror(errno);
    EXPECT_EQ(registers[0], 0x1234);
    EXPECT_EQ(registers[1], 0xABCD);
    EXPECT_EQ(registers[2], 3);

    const std::uint16_t written[2] = {11, 22};
    ASSERT_EQ(modbus_write_registers(*client, 10, 2, written), 2);
    EXPECT_EQ(sim.HoldingRegister(10), 11);
    EXPECT_EQ(sim.HoldingRegister(11), 22);
    ASSERT_EQ(modbus_write_register(*client, 12, 0xBEEF), 1);
    EXPECT_EQ(sim.HoldingRegister(12), 0xBEEF);

    sim.SetInputRegister(4, 99);
    std::uint16_t input = 0;
    ASSERT_EQ(modbus_read_input_registers(*client, 4, 1, &input), 1);
    EXPECT_EQ(input, 99);

    sim.SetCoil(1, true);
    sim.SetCoil(3, true);
    std::uint8_t coils[4] = {};
    ASSERT_EQ(modbus_read_bits(*client, 0, 4, coils), 4);
    EXPECT_EQ(coils[0], 0);
    EXPECT_EQ(coils[1], 1);
    EXPECT_EQ(coils[3], 1);
    ASSERT_EQ(modbus_write_bit(*client, 5, 1), 1);
    EXPECT_TRUE(sim.Coil(5));
    // Ten bits do not fit one packed byte: coils 20 to 27 travel in the first and 28 and 29 in the
    // second, so checking coil 29 covers the spill-over.
    const std::uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(modbus_write_bits(*client, 20, 10, bits), 10);
    EXPECT_TRUE(sim.Coil(20));
    EXPECT_FALSE(sim.Coil(21));
    EXPECT_TRUE(sim.Coil(29));

    sim.SetDiscreteInput(2, true);
    std::uint8_t inputs[3] = {};
    ASSERT_EQ(modbus_read_input_bits(*client, 0, 3, inputs), 3);
    EXPECT_EQ(inputs[2], 1);

    // Beyond the map: libmodbus answers with an exception itself.
    std::uint16_t beyond = 0;
    EXPECT_EQ(modbus_read_registers(*client, 999, 2, &beyond), -1);
    EXPECT_EQ(errno, EMBXILADD);

    // Entries follow the order of the calls above: 0 to 2 are the holding register calls, 3 the
    // input register, 4 to 6 the coils, 7 the discrete inputs. The ninth is the refused read,
    // which is logged as well.
    const auto log = sim.ModbusRequests();
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0].function, 3);
    EXPECT_EQ(log[0].unit_id, 7);
    EXPECT_EQ(log[0].address, 0);
    EXPECT_EQ(log[0].count, 3);
    // Six bytes from the unit on; the raw frame adds the six before it, hence 12.
    EXPECT_EQ(log[0].length, 6);
    EXPECT_EQ(log[0].raw.size(), 12u);
    EXPECT_EQ(log[1].function, 16);
    EXPECT_EQ(log[1].count, 2);
    EXPECT_EQ(log[2].function, 6);
    EXPECT_EQ(log[2].value, 0xBEEF);
    EXPECT_EQ(log[5].function, 5);
    // Modbus encodes "on" in a single-coil write as 0xFF00, not 1.
    EXPECT_EQ(log[5].value, 0xFF00);
    EXPECT_EQ(log[6].function, 15);
    EXPECT_EQ(log[6].count, 10);
    EXPECT_NE(log[0].transaction_id, log[1].transaction_id);
    EXPECT_EQ(log[0].peer.address, 0x7F000001u);
    EXPECT_EQ(sim.ModbusConnectionsAccepted(), 1u);
}

TEST_F(SimulatorTest, ModbusFaultsSeenByLibmodbus)
{
    // Short enough to end the silent request soon, yet well above the 100 ms delay that must still
    // succeed.
    ModbusClient client(sim, 300ms);
    std::uint16_t value = 0;

    // A queued fault is used up by one request, so it is queued just before the call it should
    // hit.
    sim.QueueModbusFault(Fault::Exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY));
    EXPECT_EQ(modbus_read_registers(*client, 0, 1, &value), -1);
    EXPECT_EQ(errno, EMBXSBUSY);

    sim.QueueModbusFault(Fault::Silence());
    EXPECT_EQ(modbus_read_registers(*client, 0, 1, &value), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The connection survives a silent request.
    EXPECT_EQ(modbus_read_registers(*client, 0, 1, &value), 1);
    EXPECT_EQ(value, 0x1234);

    sim.QueueModbusFault(Fault::Delay(100ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(modbus_read_registers(*client, 1, 1, &value), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(value, 0xABCD);

    sim.QueueModbusFault(Fault::CloseConnection());
    EXPECT_EQ(modbus_read_registers(*client, 0, 1, &value), -1);
    // The context stays usable after modbus_close, so the same client reconnects; this is the
    // second accepted connection.
    modbus_close(*client);
    ASSERT_EQ(modbus_connect(*client), 0);
    EXPECT_EQ(modbus_read_registers(*client, 0, 1, &value), 1);
    EXPECT_EQ(sim.ModbusConnectionsAccepted(), 2u);
    // All six reads count, including those answered with an exception, silence or a close.
    EXPECT_EQ(sim.ModbusRequests().size(), 6u);
}

TEST_F(SimulatorTest, TamperedModbusReplies)
{
    // A raw socket shows the exact bytes, whereas libmodbus would check the reply and report just
    // an error.
    Socket socket = Connect(sim.ModbusEndpoint());
    std::string reply(kNormalReply.size(), '\0');
    // The fault is queued before the request goes out, or the request could be answered normally.
    // Quiet matters because all exchanges share one connection: a leftover byte would be read as
    // the start of the next reply.
    const auto exchange = [&](const Fault& fault, const std::string& expected) {
        sim.QueueModbusFault(fault);
        ASSERT_TRUE(socket.Send(ReadHoldingFrame(1, 0, 2), 1s).ok());
        EXPECT_EQ(Read(socket, expected.size()), expected);
        EXPECT_TRUE(Quiet(socket));
    };

    // A zero delay leaves the reply untouched and confirms kNormalReply before the variants
    // derived from it.
    exchange(Fault::Delay(0ms), kNormalReply);

    std::string wrong_unit = kNormalReply;
    wrong_unit[6] = 9;
    exchange(Fault::WrongUnit(9), wrong_unit);

    std::string bad_length = kNormalReply;
    // Byte 5 is the low byte of the length field: 7 + 2 = 9, while the reply itself stays 13 bytes
    // long.
    bad_length[5] = 9;
    exchange(Fault::BadLength(2), bad_length);

    // After a cut reply the connection stays open, as the next exchange uses it again.
    exchange(Fault::Truncate(5), kNormalReply.substr(0, 5));
    exchange(Fault::Garbage("xyz"), "xyz");

    // Pieces of 3 and 4 bytes, then the rest, 60 ms apart.
    sim.QueueModbusFault(Fault::Split({3, 4}, 60ms));
    // The 13 bytes arrive as 3, 4 and 6, with two pauses between them, so at least 2 x 60 = 120 ms
    // pass. The clock starts before the send to keep that lower bound valid.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket.Send(ReadHoldingFrame(1, 0, 2), 1s).ok());
    const auto whole = socket.ReceiveExact(Bytes(reply), 5s);
    EXPECT_TRUE(whole.ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
    EXPECT_EQ(reply, kNormalReply);

    EXPECT_EQ(sim.ModbusConnectionsAccepted(), 1u);
}

TEST_F(SimulatorTest, BrokenFrameClosesTheConnection)
{
    Socket socket = Connect(sim.ModbusEndpoint());
    // A header that announces more bytes than ever come: libmodbus gives up after its byte
    // time-out and the simulator drops the connection.
    ASSERT_TRUE(socket.Send(ReadHoldingFrame(1, 0, 2).substr(0, 9), 1s).ok());
    std::string buffer(16, '\0');
    // The nine bytes sent stop inside the address field of a 12-byte frame. The drop may surface
    // as an orderly close or as a reset, so both are accepted, and the incomplete request must not
    // reach the log.
    const auto result = socket.ReceiveSome(Bytes(buffer), 5s);
    EXPECT_TRUE(result.closed || result.error == WSAECONNRESET);
    EXPECT_TRUE(sim.ModbusRequests().empty());
}

TEST_F(SimulatorTest, TextCommandRoundTrip)
{
    const char* values[] = {"12", "7", "0", "3", "1", "2", "9", "4", "5", "6"};
    for (std::size_t i = 0; i < 10; ++i)
        sim.SetStatistic(SensorSimulator::kStatisticLetters[i], values[i]);
    sim.SetProductNumber("1205");

    Socket socket = Connect(sim.TextEndpoint());
    struct Case
    {
        std::string command;
        std::string reply;
    };
    // The order matters, since the commands change state that later ones read. "#PI 77" alters
    // what the second "#PQ" returns, and "#PI " with no number sets "0". After "#Iizt" the m
    // statistic still reads 7; after "#Iiz" it reads 0.
    for (const Case& c :
         {Case{"#Ii\r", "$:12 7 0 3 1 2 9 4 5 6;\r"}, Case{"#Iim\r", "$:7;\r"}, Case{"#Iiy\r", "$:0;\r"},
          Case{"#PQ\r", "$:PQ 1205;\r"}, Case{"#PI 77\r", "$:77;\r"}, Case{"#PQ\r", "$:PQ 77;\r"},
          Case{"#Iizt\r", "$:0;\r"}, Case{"#Iit\r", "$:0;\r"}, Case{"#Iim\r", "$:7;\r"}, Case{"#Iiz\r", "$:0;\r"},
          Case{"#Iim\r", "$:0;\r"}, Case{"#PI \r", "$:0;\r"}}) {
        ASSERT_TRUE(socket.Send(c.command, 1s).ok());
        std::string reply(c.reply.size(), '\0');
        ASSERT_TRUE(socket.ReceiveExact(Bytes(reply), 2s).ok()) << c.command;
        EXPECT_EQ(reply, c.reply) << c.command;
    }
    EXPECT_EQ(sim.ProductNumber(), "0");

    // Event set-up commands have no reply; several commands may come in one send.
    ASSERT_TRUE(socket.Send(std::string_view("#FSA 2130706433 5000\r#FSS1\r#PQ\r"), 1s).ok());
    // The one reply belongs to "#PQ", the last of the three, so by then the two commands before it
    // have been handled and their effects can be checked without waiting.
    EXPECT_EQ(Read(socket, 8), "$:PQ 0;\r");
    EXPECT_TRUE(Quiet(socket));
    EXPECT_EQ(sim.EventTarget(), (Endpoint{0x7F000001u, 5000}));
    EXPECT_TRUE(sim.EventSendingEnabled());
    ASSERT_TRUE(socket.Send(std::string_view("#FSS0\r"), 1s).ok());
    // "#FSS0" sends nothing back, so the log is the signal that it was handled. Sixteen is the 12
    // table commands, the three sent together and this one.
    ASSERT_TRUE(sim.WaitForTextCommands(16, 2s));
    EXPECT_FALSE(sim.EventSendingEnabled());

    const auto log = sim.TextCommands();
    EXPECT_EQ(log[0].text, "#Ii\r");
    EXPECT_EQ(log[12].text, "#FSA 2130706433 5000\r");
    EXPECT_EQ(log[13].text, "#FSS1\r");
    EXPECT_EQ(log[15].text, "#FSS0\r");

    sim.SetReplyStatus('1');
    ASSERT_TRUE(socket.Send(std::string_view("#PQ\r"), 1s).ok());
    // The status adds the three characters "%:1" before the usual 8-byte reply, 11 in all.
    EXPECT_EQ(Read(socket, 11), "%:1$:PQ 0;\r");
}

TEST_F(SimulatorTest, TextFaults)
{
    Socket socket = Connect(sim.TextEndpoint());
    // Sends the same "#Iit" each time, whose untampered reply is "$:0;\r". For an empty
    // expectation Read has nothing to fetch, so Quiet alone proves the silence.
    const auto exchange = [&](const Fault& fault, const std::string& expected) {
        sim.QueueTextFault(fault);
        ASSERT_TRUE(socket.Send(std::string_view("#Iit\r"), 1s).ok());
        EXPECT_EQ(Read(socket, expected.size()), expected);
        EXPECT_TRUE(Quiet(socket));
    };
    exchange(Fault::Silence(), "");
    exchange(Fault::Garbage("\x01garbage"), "\x01garbage");
    exchange(Fault::Truncate(3), "$:0");
    // With one size given, the reply comes as "$:" and then the remaining "0;\r".
    exchange(Fault::Split({2}, 10ms), "$:0;\r");

    sim.QueueTextFault(Fault::Delay(100ms));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(socket.Send(std::string_view("#PQ\r"), 1s).ok());
    std::string reply(8, '\0');
    EXPECT_TRUE(socket.ReceiveExact(Bytes(reply), 2s).ok());
    EXPECT_EQ(reply, "$:PQ 1;\r");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    // A text reply has no unit field to alter. The rejected fault does not stay queued: the next
    // command gets the CloseConnection below.
    EXPECT_THROW(sim.QueueTextFault(Fault::WrongUnit(1)), std::invalid_argument);

    sim.QueueTextFault(Fault::CloseConnection());
    ASSERT_TRUE(socket.Send(std::string_view("#PQ\r"), 1s).ok());
    std::string buffer(8, '\0');
    EXPECT_TRUE(socket.ReceiveSome(Bytes(buffer), 2s).closed);

    // A peer that goes away inside a command leaves the fragment in the log.
    Socket second = Connect(sim.TextEndpoint());
    ASSERT_TRUE(second.Send(std::string_view("#FS"), 1s).ok());
    second.Close();
    // Seven entries: four exchanges, the delayed "#PQ", the one answered by a close, and the
    // fragment. The wait is needed because the simulator learns of the close on its own time.
    ASSERT_TRUE(sim.WaitForTextCommands(7, 2s));
    EXPECT_EQ(sim.TextCommands().back().text, "#FS");
}

TEST_F(SimulatorTest, EventsComeFromTheDeviceAddress)
{
    Socket listener;
    ASSERT_EQ(listener.Listen({zrl::net::kLoopbackAddress, 0}), 0);
    const std::string message = SensorSimulator::EventMessage("twelve chars");
    EXPECT_EQ(message, "MESSAGE: Event\r\nPARAM: twelve chars\n");
    ASSERT_EQ(sim.SendEvent(listener.LocalEndpoint(), message), 0);

    Socket sensor;
    Endpoint peer;
    ASSERT_EQ(listener.Accept(sensor, &peer, 2s), 0);
    // The event must leave from the device's own address, which is what tells one sensor from
    // another at the listener.
    EXPECT_EQ(peer.address, sim.AddressNumber());
    // One byte more than the message, so ReceiveExact cannot finish early and runs into the close.
    // That shows both that nothing follows the message and that the sender hung up.
    std::string received(message.size() + 1, '\0');
    const auto result = sensor.ReceiveExact(Bytes(received), 2s);
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(received.substr(0, result.bytes), message);

    // To the target of the last "#FSA", over one connection kept open.
    EXPECT_EQ(sim.SendEvent(message), WSAENOTCONN);
    Socket text = Connect(sim.TextEndpoint());
    const std::string fsa = "#FSA " + std::to_string(zrl::net::kLoopbackAddress) + " " +
                            std::to_string(listener.LocalEndpoint().port) + "\r";
    ASSERT_TRUE(text.Send(fsa, 1s).ok());
    // "#FSA" has no reply, so the target is read after the command appears in the log.
    ASSERT_TRUE(sim.WaitForTextCommands(1, 2s));
    ASSERT_EQ(sim.EventTarget(), listener.LocalEndpoint());
    SensorSimulator::EventConnection connection;
    // Nobody has accepted yet: the connection waits in the listener's backlog, and the two sends
    // go through before Accept below.
    ASSERT_EQ(sim.OpenEventConnection(listener.LocalEndpoint(), connection), 0);
    EXPECT_EQ(connection.Send("MESSAGE: Event", 1s), 0);
    EXPECT_EQ(connection.Send(" PARAM: two\n", 1s), 0);
    connection.Close();
    ASSERT_EQ(listener.Accept(sensor, &peer, 2s), 0);
    // Larger than the 26 bytes expected, so the read lasts until the close and joins both pieces
    // however they were split.
    std::string second(64, '\0');
    const auto both = sensor.ReceiveExact(Bytes(second), 2s);
    EXPECT_EQ(second.substr(0, both.bytes), "MESSAGE: Event PARAM: two\n");

    // Sized messages for the listener's length limit.
    for (std::size_t size : {900u, 901u, 2000u}) {
        const std::string sized = SensorSimulator::EventMessageOfSize("text", size);
        EXPECT_EQ(sized.size(), size);
        EXPECT_TRUE(sized.starts_with("MESSAGE: Event"));
        EXPECT_TRUE(sized.ends_with("PARAM: text\n"));
    }
    // The fixed parts alone need 14 + 12 = 26 bytes, so 20 cannot be met.
    EXPECT_THROW(SensorSimulator::EventMessageOfSize("text", 20), std::invalid_argument);
}

TEST_F(SimulatorTest, StopInterruptsAPendingDelayAndRestarts)
{
    Socket socket = Connect(sim.ModbusEndpoint());
    sim.QueueModbusFault(Fault::Delay(60s));
    ASSERT_TRUE(socket.Send(ReadHoldingFrame(1, 0, 1), 1s).ok());
    // Makes sure the request has reached the simulator before Stop; otherwise Stop might find no
    // delay to interrupt.
    ASSERT_TRUE(sim.WaitForModbusRequests(1, 2s));
    Socket text = Connect(sim.TextEndpoint());

    const auto start = std::chrono::steady_clock::now();
    sim.Stop();
    // Generous for slow machines, but far below the 60 s that waiting out the delay would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(sim.IsRunning());
    std::string buffer(16, '\0');
    // A close rather than data: the delayed reply is dropped, not sent early.
    EXPECT_TRUE(socket.ReceiveSome(Bytes(buffer), 2s).closed);
    // Accepted or still in the backlog when the listener closed: either way it is gone.
    const auto text_result = text.ReceiveSome(Bytes(buffer), 2s);
    EXPECT_TRUE(text_result.closed || text_result.error == WSAECONNRESET);

    sim.Start();
    // Built after Start, because port 0 may yield a different port this time. The read of 0xABCD,
    // set once in SetUp, shows that registers survive a restart.
    ModbusClient client(sim);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(*client, 1, 1, &value), 1);
    EXPECT_EQ(value, 0xABCD);
}

TEST(SensorSimulator, DevicesShareTheTextPortOnTheirOwnAddresses)
{
    // The text port keeps its default, so both simulators listen on the same number and differ by
    // address alone.
    SensorSimulator::Options options;
    options.address = ""; // the first free address
    options.modbus = false;
    SensorSimulator first(options);
    SensorSimulator second(options);
    first.Start();
    second.Start();
    EXPECT_NE(first.Address(), second.Address());
    EXPECT_TRUE(first.Address().starts_with("127.0."));
    for (SensorSimulator* sim : {&first, &second}) {
        EXPECT_EQ(sim->TextPort(), 3246);
        // With its own address as product number, each device's reply proves which one answered.
        sim->SetProductNumber(sim->Address());
        Socket socket;
        ASSERT_EQ(socket.Connect(sim->TextEndpoint(), 2s), 0);
        ASSERT_TRUE(socket.Send(std::string_view("#PQ\r"), 1s).ok());
        const std::string expected = "$:PQ " + sim->Address() + ";\r";
        EXPECT_EQ(Read(socket, expected.size()), expected);
    }

    // A fixed address whose port is taken cannot start.
    SensorSimulator::Options taken;
    // The first simulator is still running and holds this address and port. Construction succeeds;
    // the conflict appears at Start.
    taken.address = first.Address();
    taken.modbus = false;
    SensorSimulator third(taken);
    EXPECT_THROW(third.Start(), std::runtime_error);
}

TEST_F(SimulatorTest, ConcurrentClientsAndAccessors)
{
    constexpr int kClients = 4;
    constexpr int kRequests = 200;
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while the tasks run. The futures from
        // std::async wait in their destructors, so no task outlives the locals and the simulator
        // it refers to.
        clients.push_back(std::async(std::launch::async, [&, c] {
            // One context per task, since a libmodbus context carries a single connection and must
            // not be shared between threads.
            ModbusClient client(sim);
            int failures = 0;
            for (int i = 0; i < kRequests; ++i) {
                std::uint16_t value = 0;
                // Even steps write i to the client's own register and odd steps read it back. For
                // c = 2, step 4 writes 4 to register 102 and step 5 expects 5 - 1 = 4. No other
                // client touches that register.
                if (i % 2 == 0)
                    failures += modbus_write_register(*client, 100 + c, static_cast<std::uint16_t>(i)) != 1;
                else
                    failures += modbus_read_registers(*client, 100 + c, 1, &value) != 1 || value != i - 1;
            }
            return failures;
        }));
    }
    // Meanwhile the test side reads and writes the map and the log.
    for (int i = 0; i < 500; ++i) {
        sim.SetHoldingRegister(0, static_cast<std::uint16_t>(i));
        // Register 1 is written by nobody here, so a different value would mean that concurrent
        // access disturbed the map.
        EXPECT_EQ(sim.HoldingRegister(1), 0xABCD);
        EXPECT_LE(sim.ModbusRequests().size(), static_cast<std::size_t>(kClients * kRequests));
    }
    // get() waits for the task to end, so the exact totals, 4 x 200 = 800 requests, may be checked
    // only after this loop.
    for (auto& client : clients)
        EXPECT_EQ(client.get(), 0);
    EXPECT_EQ(sim.ModbusRequests().size(), static_cast<std::size_t>(kClients * kRequests));
    EXPECT_EQ(sim.ModbusConnectionsAccepted(), static_cast<std::size_t>(kClients));
}
