/*
 * Drives the text-command path for statistics, product numbers and resets against a simulated
 * sensor over a real socket connection. The fixture starts the simulator, connects a socket to it
 * and places that socket and the device state in a small runtime object, through which
 * PerformDevice finds both. A test then sets up the simulator, calls Run with a list of letters,
 * and checks the returned code, the entries left in the shared response and the exact commands the
 * simulator logged. The log and the queued faults belong to one simulator per test, so faults are
 * queued before the run they affect. The last tests call the reply parsers directly, without a
 * device.
 */
#include "Runtime/ZRLEventLogging.h"
#include "Runtime/ZRLNetworkIO.h"
#include "Runtime/ZRLStatistics.h"
#include "RuntimeLIB/framework/OPCHandle.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/Runtime/device_test_support.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zrl::test::Fault;
using zrl::test::SensorSimulator;

// The runtime's look-ups, answered from one device's state and text socket.
class TextRuntime : public zrl::ComObjectRoot, public IZRLRuntime
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TextRuntime)
    ZRL_INTERFACE_ENTRY(IZRLRuntime)
    ZRL_END_INTERFACE_MAP()

    zrl::ComPtr<IZRLDeviceState> state;
    zrl::ComPtr<IZRLNetworkIO> text;

    // A null state gives E_FAIL instead of a null pointer with success, which lets a test take the
    // state away and watch how a run reacts.
    HRESULT GetDeviceState(IZRLDevice*, IZRLDeviceState** out) override { return state ? state.CopyTo(out) : E_FAIL; }
    // Fails on purpose, as does the event look-up: only the fixed-port look-up yields a socket, so
    // a run that asked for another one could not reach the simulator.
    HRESULT GetNetworkIO(IZRLDevice*, IZRLNetworkIO**) override { return E_FAIL; }
    HRESULT GetFixedPortNetworkIO(IZRLDevice*, IZRLNetworkIO** out) override
    {
        return text ? text.CopyTo(out) : E_FAIL;
    }
    HRESULT GetEventNetworkIO(IZRLDevice*, IZRLNetworkIO**) override { return E_FAIL; }
};

// Reduces the simulator's log to the command texts in logged order, so that one comparison checks
// content, order and count together.
std::vector<std::string> Texts(const SensorSimulator& sim)
{
    std::vector<std::string> texts;
    for (const auto& command : sim.TextCommands())
        texts.push_back(command.text);
    return texts;
}

// Builds the terminated list that PerformDevice takes. Each 16-bit unit is kept whole, so a letter
// such as 0x017A arrives with its high byte; the tests on disguised reset letters depend on that.
std::vector<WORD> Letters(std::u16string_view letters)
{
    std::vector<WORD> out(letters.begin(), letters.end());
    out.push_back(kZRLLetterEnd);
    return out;
}

// Trace records of the test go to a directory of its own, never to the system's log.
class TempLogDir
{
public:
    // The process id keeps parallel test processes apart and the counter keeps fixtures within one
    // process apart, so no two instances share a directory.
    TempLogDir()
        : m_dir(std::filesystem::temp_directory_path() /
                ("zrl-evt-log-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++)))
    {
        std::filesystem::create_directories(m_dir);
        ::setenv("ZRL_LOG_DIR", m_dir.c_str(), 1);
    }
    ~TempLogDir()
    {
        // The overload with an error code is used because a failed removal must not throw out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    TempLogDir(const TempLogDir&) = delete;
    TempLogDir& operator=(const TempLogDir&) = delete;

private:
    static inline int s_count = 0;
    std::filesystem::path m_dir;
};

class InspectionTest : public ::testing::Test
{
protected:
    static SensorSimulator::Options SimOptions()
    {
        SensorSimulator::Options options;
        options.address = ""; // an own address, so that this process can bind port 3246
        options.modbus = false;
        return options;
    }

    // An ASSERT that fails here leaves SetUp early and skips the test body, but TearDown still
    // runs, possibly with runtime still null.
    void SetUp() override
    {
        sim.Start();
        ASSERT_EQ(zrl::CreateObject(device), S_OK);
        devtest::DeviceSettings settings;
        settings.ip = sim.Address();
        settings.readTimeout = 300;
        settings.writeTimeout = 300;
        // Two time-outs in a row suspend the device. The suspend period below is far longer than a
        // test takes, so a suspended device stays so until the test ends.
        settings.timeoutsToSuspend = 2;
        settings.suspendPeriod = 60000;
        device->Set(settings);

        // The client connection is opened before any test body runs; PerformDevice later gets this
        // same socket through GetFixedPortNetworkIO.
        zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> socket;
        ASSERT_EQ(zrl::CreateObject(socket), S_OK);
        ASSERT_EQ(socket->Init(), S_OK);
        ASSERT_EQ(socket->SetAddress(AnsiToWString(sim.Address()).c_str()), S_OK);
        ASSERT_EQ(socket->SetPort(kZRLTextCommandPort), S_OK);
        ASSERT_EQ(socket->OpenClient(), S_OK);
        zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> state;
        ASSERT_EQ(zrl::CreateObject(state), S_OK);
        ASSERT_EQ(state->Init(Device()), S_OK);
        ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
        runtime->text = static_cast<IZRLNetworkIO*>(socket.Get());
        runtime->state = static_cast<IZRLDeviceState*>(state.Get());
        // Gives each letter its own value, so that a mixed-up entry shows: 't' is 10 + 19 = 29,
        // 'm' is 22 and 'x' is 33. The tests below rely on these numbers.
        for (char letter : SensorSimulator::kStatisticLetters)
            sim.SetStatistic(letter, std::to_string(10 + (letter - 'a')));
    }
    void TearDown() override
    {
        // Both checks are needed: runtime is null if SetUp stopped early, and one test sets the
        // text socket to null itself.
        if (runtime && runtime->text)
            runtime->text->Close();
    }

    IZRLDevice* Device() const { return static_cast<IZRLDevice*>(device.Get()); }
    IZRLNetworkIO* Socket() const { return runtime->text.Get(); }

    // Performs one operation and leaves its entries in response, replacing those of the previous
    // run. With write set, value goes along for every letter; the resets leave it at 0.
    HRESULT Run(std::u16string_view letters, bool write = false, LONG value = 0)
    {
        COPCSemaphore done;
        EXPECT_TRUE(done.CreateEmpty(1));
        ZRLTextQuery query;
        query.write = write;
        query.writeValue = value;
        query.completion = &done;
        const auto list = Letters(letters);
        const HRESULT hr = PerformDevice(query, runtime.Get(), response, Device(), list.data());
        // A wait of zero does not block, so the completion has to be signalled before
        // PerformDevice returns. As this sits in Run, every test checks it, including those where
        // the operation fails.
        EXPECT_EQ(done.Wait(0), WAIT_OBJECT_0) << "completion not signalled";
        return hr;
    }
    // Uses EXPECT because ASSERT needs a function returning void. A letter that is not found fails
    // the test and yields a static default entry, which keeps the returned reference valid.
    const ZRLInspectionEntry& Entry(WORD letter) const
    {
        const ZRLInspectionEntry* entry = response.Find(letter);
        EXPECT_NE(entry, nullptr);
        static const ZRLInspectionEntry missing;
        return entry != nullptr ? *entry : missing;
    }

    // Declared first, so the log directory is in place before the simulator and device are created
    // and is removed only after they are destroyed.
    TempLogDir logDir;
    SensorSimulator sim{SimOptions()};
    devtest::DevicePtr device;
    zrl::ComPtr<zrl::ComObject<TextRuntime>> runtime;
    OperationResponse response;
};

TEST_F(InspectionTest, OneStatisticsCommandGivesTheTenValuesInOrder)
{
    const std::vector<std::string> values = {"12", "7", "0", "3", "1", "2", "9", "4", "5", "6"};
    for (size_t i = 0; i < values.size(); ++i)
        sim.SetStatistic(SensorSimulator::kStatisticLetters[i], values[i]);

    // The letters are asked for in the order of kStatisticLetters, so index i means the same
    // statistic in values, in the reply and in the entries.
    EXPECT_EQ(Run(u"tmcfqinxab"), S_OK);
    EXPECT_EQ(Texts(sim), std::vector<std::string>{"#Ii\r"});
    ASSERT_EQ(response.Entries().size(), 10u);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto& entry = response.Entries()[i];
        EXPECT_EQ(entry.letter, SensorSimulator::kStatisticLetters[i]);
        EXPECT_EQ(entry.value, values[i]);
        EXPECT_EQ(entry.number, std::stol(values[i]));
        EXPECT_EQ(entry.status, kZRLEntryGood);
        EXPECT_EQ(ZRLEntryQuality(entry.status), 192);
    }
}

// In a list, 'p' adds a second command, "#PQ", after the shared "#Ii", while 'k' is answered with
// "0" without any traffic of its own.
TEST_F(InspectionTest, ProductNumberComesFromTheProductQueryAndKSendsNothing)
{
    sim.SetProductNumber("1205");
    EXPECT_EQ(Run(u"tpk"), S_OK);
    EXPECT_EQ(Texts(sim), (std::vector<std::string>{"#Ii\r", "#PQ\r"}));
    EXPECT_EQ(Entry(u'p').value, "1205");
    EXPECT_EQ(Entry(u'p').status, kZRLEntryGood);
    EXPECT_EQ(Entry(u'k').value, "0");
    EXPECT_EQ(Entry(u't').value, "29");

    // One letter: the single command.
    sim.ClearTextCommands();
    EXPECT_EQ(Run(u"x"), S_OK);
    EXPECT_EQ(Texts(sim), std::vector<std::string>{"#Iix\r"});
    EXPECT_EQ(Entry(u'x').value, "33");
}

TEST_F(InspectionTest, BytesLeftFromEventCommandsAreNotTakenAsTheReply)
{
    // The sensor answers "#FSA" although nobody reads it; a reply-shaped leftover would
    // otherwise be taken as the answer to the next command.
    sim.QueueTextFault(Fault::Garbage("$:99 98;\r"));
    DWORD error = 0;
    // ZRLSendCommand is called directly here, so the test holds the socket's lock around the two
    // sends itself and gives it back before Run uses the socket.
    Socket()->LockExclusive();
    EXPECT_EQ(ZRLSendCommand(Device(), Socket(), "#FSA 1 2\r", &error), S_OK);
    EXPECT_EQ(ZRLSendCommand(Device(), Socket(), kZRLEventSendingOn, &error), S_OK);
    Socket()->UnlockExclusive();
    // Commands of one connection are served in turn: once "#FSS1" is logged the leftover is here.
    ASSERT_TRUE(sim.WaitForTextCommands(2, 5s));

    // Were the leftover taken as the reply, 't' would read 99 instead of the 29 from SetUp.
    EXPECT_EQ(Run(u"t"), S_OK);
    EXPECT_EQ(Entry(u't').value, "29");
    EXPECT_EQ(Entry(u't').status, kZRLEntryGood);
}

TEST_F(InspectionTest, NoOtherCommandComesBetweenStatisticsAndProductQuery)
{
    // The reply to "#Ii" comes late, so a sender waiting for the socket is there in time.
    sim.QueueTextFault(Fault::Delay(200ms));
    // The thread starts its command only once "#Ii" is logged. The reply is still 200 ms away
    // then, so the run is in the middle of its exchange when the other sender asks for the socket.
    std::thread other([&] {
        ASSERT_TRUE(sim.WaitForTextCommands(1, 5s));
        // Switching the event sending off needs only the socket.
        EXPECT_EQ(ZRLDisableEventLogging(Device(), Socket()), S_OK);
    });
    EXPECT_EQ(Run(u"tp"), S_OK);
    other.join();
    // The third command is waited for because a returned send does not mean that the simulator has
    // logged it yet. Its place after "#PQ" shows that the socket stayed with the run across both
    // commands.
    ASSERT_TRUE(sim.WaitForTextCommands(3, 5s));
    EXPECT_EQ(Texts(sim), (std::vector<std::string>{"#Ii\r", "#PQ\r", "#FSS0\r"}));
    EXPECT_EQ(Entry(u'p').status, kZRLEntryGood);
}

// Each field is judged on its own: "12.5" and a number beyond 32 bits fail their entries, while -5
// and 2147483647, the largest value that fits, stay good in the same reply. The run as a whole
// still returns S_OK.
TEST_F(InspectionTest, StatisticsThatAreNoWholeNumbersAreBad)
{
    sim.SetStatistic('t', "12.5");
    sim.SetStatistic('m', "-5");
    sim.SetStatistic('c', "99999999999");
    sim.SetStatistic('f', "2147483647");
    EXPECT_EQ(Run(u"tmcf"), S_OK);
    EXPECT_EQ(Entry(u't').status, kZRLEntryFailed);
    EXPECT_EQ(Entry(u't').value, "0");
    EXPECT_EQ(ZRLEntryQuality(Entry(u't').status), 24);
    EXPECT_EQ(Entry(u'm').status, kZRLEntryGood);
    EXPECT_EQ(Entry(u'm').number, -5);
    EXPECT_EQ(Entry(u'c').status, kZRLEntryFailed);
    EXPECT_EQ(Entry(u'f').number, 2147483647);
}

TEST_F(InspectionTest, ProductNumberWriteSendsDigitsAndRefusesZeroOrLess)
{
    EXPECT_EQ(Run(u"p", true, 1205), S_OK);
    EXPECT_EQ(Texts(sim), std::vector<std::string>{"#PI 1205\r"});
    EXPECT_EQ(sim.ProductNumber(), "1205");
    EXPECT_EQ(Entry(u'p').status, kZRLEntryGood);

    // Zero and negative numbers are refused before anything is sent: the log stays empty and the
    // sensor keeps 1205.
    for (LONG value : {0, -3}) {
        sim.ClearTextCommands();
        EXPECT_EQ(Run(u"p", true, value), E_INVALIDARG);
        EXPECT_EQ(Entry(u'p').status, kZRLEntryFailed);
        EXPECT_TRUE(Texts(sim).empty());
    }
    EXPECT_EQ(sim.ProductNumber(), "1205");

    // Resets.
    sim.ClearTextCommands();
    // Writing 't' resets that one statistic with "#Iizt", whereas 'k' sends the bare "#Iiz" that
    // resets them all. Reading 'k' sends nothing, so the two directions differ.
    EXPECT_EQ(Run(u"tk", true), S_OK);
    ASSERT_TRUE(sim.WaitForTextCommands(2, 5s));
    EXPECT_EQ(Texts(sim), (std::vector<std::string>{"#Iizt\r", "#Iiz\r"}));
}

// A write takes its entry's value from the reply text without parsing it as a number. "PI 1205"
// gives its second word, "77" has no second word and stands whole, and "OK" is kept as it is.
TEST_F(InspectionTest, WriteRepliesNeedNotBeNumbers)
{
    struct Case
    {
        const char16_t* letter;
        LONG value;
        const char* reply;
        const char* command;
        const char* entry;
    };
    const Case cases[] = {
        {u"p", 1205, "$:PI 1205;\r", "#PI 1205\r", "1205"}, // the product write's second token
        {u"p", 77, "$:77;\r", "#PI 77\r", "77"},
        {u"t", 0, "$:OK;\r", "#Iizt\r", "OK"},
    };
    for (const Case& c : cases) {
        sim.ClearTextCommands();
        sim.QueueTextFault(Fault::Garbage(c.reply));
        EXPECT_EQ(Run(c.letter, true, c.value), S_OK) << c.reply;
        EXPECT_EQ(Texts(sim), std::vector<std::string>{c.command});
        EXPECT_EQ(Entry(c.letter[0]).status, kZRLEntryGood) << c.reply;
        EXPECT_EQ(Entry(c.letter[0]).value, c.entry) << c.reply;
    }
}

TEST_F(InspectionTest, ProductQueryFollowsAFailedStatisticsCommand)
{
    devtest::DeviceSettings settings = device->Get();
    // Shortens the wait for the silent reply. One time-out is below the limit of two, so the
    // device is not suspended and "#PQ" still goes out.
    settings.readTimeout = 50;
    device->Set(settings);
    sim.SetProductNumber("1205");
    sim.QueueTextFault(Fault::Silence());
    // The product query answered last, so the run succeeds, but no statistic stands.
    EXPECT_EQ(Run(u"tp"), S_OK);
    EXPECT_EQ(Texts(sim), (std::vector<std::string>{"#Ii\r", "#PQ\r"}));
    ASSERT_EQ(response.Entries().size(), 2u);
    // The entry for 'p' fails as well, although "#PQ" was answered: a failed statistics command
    // fails the whole list.
    for (const auto& entry : response.Entries()) {
        EXPECT_EQ(entry.status, kZRLEntryFailed);
        EXPECT_EQ(entry.value, "0");
    }
}

// The three letters are 'z' itself, 0x017A, whose low byte 0x7A is 'z', and CR, which would end
// the command early. Each gets a failed entry while the run returns S_OK.
TEST_F(InspectionTest, ReadingNeverSendsAReset)
{
    // "#Ii" + 'z' would be "#Iiz", the reset of all statistics.
    for (std::u16string letters :
         {std::u16string(u"z"), std::u16string(1, char16_t(0x017A)), std::u16string(1, u'\r')}) {
        EXPECT_EQ(Run(letters), S_OK);
        ASSERT_EQ(response.Entries().size(), 1u);
        EXPECT_EQ(response.Entries()[0].status, kZRLEntryFailed);
    }
    EXPECT_TRUE(Texts(sim).empty());
    // Still the 29 from SetUp, so no reset reached the simulator.
    EXPECT_EQ(sim.Statistic('t'), "29");
}

// The low byte of 0x010D is 0x0D, which is CR. 0x7F and the space lie just outside the printable
// range 0x21 to 0x7E and are refused in the same way.
TEST_F(InspectionTest, WritingNeverSendsAControlByteOrTheResetOfAll)
{
    // "#Iiz" + CR is the reset of all statistics; a letter whose low byte is CR would be one too.
    for (std::u16string letters : {std::u16string(1, u'\r'), std::u16string(1, char16_t(0x010D)),
                                   std::u16string(1, char16_t(0x7F)), std::u16string(1, u' ')}) {
        EXPECT_EQ(Run(letters, true), S_OK);
        ASSERT_EQ(response.Entries().size(), 1u);
        EXPECT_EQ(response.Entries()[0].status, kZRLEntryFailed);
    }
    EXPECT_TRUE(Texts(sim).empty());
    EXPECT_EQ(sim.Statistic('t'), "29");
}

// A status mark other than '0' in the reply turns into E_INVALIDARG for the run and fails every
// entry. Nothing sticks: after the status is '0' again, the next run reads 'm' as 22.
TEST_F(InspectionTest, FailureStatusFailsTheEntries)
{
    sim.SetReplyStatus('1');
    EXPECT_EQ(Run(u"tm"), E_INVALIDARG);
    ASSERT_EQ(response.Entries().size(), 2u);
    for (const auto& entry : response.Entries()) {
        EXPECT_EQ(entry.status, kZRLEntryFailed);
        EXPECT_EQ(entry.value, "0");
    }
    sim.SetReplyStatus('0');
    EXPECT_EQ(Run(u"tm"), S_OK);
    EXPECT_EQ(Entry(u'm').value, "22");
}

TEST_F(InspectionTest, SilentDeviceTimesOutAndIsThenSuspendedWithoutTraffic)
{
    devtest::DeviceSettings settings = device->Get();
    settings.readTimeout = 50;
    device->Set(settings);
    sim.QueueTextFault(Fault::Silence());
    sim.QueueTextFault(Fault::Silence());
    // S_FALSE marks the time-out. It is a success code, so a caller testing only with SUCCEEDED
    // has to look at the entry status to notice it.
    EXPECT_EQ(Run(u"tm"), S_FALSE);
    EXPECT_EQ(Entry(u't').status, kZRLEntryFailed);
    EXPECT_EQ(Run(u"t"), S_FALSE);
    EXPECT_EQ(Entry(u't').status, kZRLEntryFailed);
    // Two time-outs in a row suspend the device.
    sim.ClearTextCommands();
    // A suspended device gives S_OK with unavailable entries and no command sent. The quality is
    // 24, the same as for a failed entry, so only the status tells the two apart.
    EXPECT_EQ(Run(u"tm"), S_OK);
    EXPECT_EQ(Entry(u't').status, kZRLEntryUnavailable);
    EXPECT_EQ(ZRLEntryQuality(Entry(u't').status), 24);
    EXPECT_EQ(Run(u"t"), S_OK);
    EXPECT_EQ(Entry(u't').status, kZRLEntryUnavailable);
    EXPECT_TRUE(Texts(sim).empty());
}

TEST_F(InspectionTest, MissingSocketOrStateStillSignalsCompletion)
{
    runtime->state = nullptr;
    // Without a state, a list of letters fails outright and leaves no entries, while a single
    // letter returns S_OK with one unavailable entry. Callers see two different outcomes for the
    // same lack.
    EXPECT_EQ(Run(u"tm"), E_FAIL);
    EXPECT_TRUE(response.Entries().empty());
    EXPECT_EQ(Run(u"t"), S_OK);
    EXPECT_EQ(Entry(u't').status, kZRLEntryUnavailable);
    // Closed here because TearDown cannot reach the socket once the pointer is null.
    runtime->text->Close();
    runtime->text = nullptr;
    EXPECT_EQ(Run(u"t"), E_FAIL);
    EXPECT_TRUE(response.Entries().empty());
}

// ---- Taking replies apart ---------------------------------------------------------------------

TEST(TextReplyTest, PayloadAndStatusMarks)
{
    struct Case
    {
        std::string reply;
        HRESULT result;
        std::string payload;
    };
    const Case cases[] = {
        {"$:12 7 0;\r", S_OK, "12 7 0"},
        {"%:0$:PQ 1205;\r", S_OK, "PQ 1205"},
        {"%:1$:5;\r", E_INVALIDARG, ""},
        {"junk$:5;\rrest", S_OK, "5"},
        {"$:5;", S_OK, ""}, // no CR: no payload
        {"$\r", S_OK, ""},  // CR right after "$"
        {"$:\r", S_OK, ""},
        {"$:;\r", S_OK, ""},
        {"%:", E_INVALIDARG, ""}, // status cut off
        {"", S_OK, ""},
    };
    for (const auto& c : cases) {
        // Starts with a value no case expects, so a success without payload has to clear the
        // string instead of leaving it untouched.
        std::string payload = "x";
        DWORD error = 0;
        const auto bytes = std::span(reinterpret_cast<const BYTE*>(c.reply.data()), c.reply.size());
        EXPECT_EQ(ZRLParseTextReply(bytes, payload, error), c.result) << c.reply;
        if (SUCCEEDED(c.result))
            EXPECT_EQ(payload, c.payload) << c.reply;
        else
            EXPECT_NE(error, 0u) << c.reply;
    }
}

// Accepts an optional minus and digits within the signed 32-bit range: -2147483648 passes,
// 2147483648 does not. Plus signs, spaces, exponents and hex prefixes give no value instead of a
// partly read number.
TEST(TextReplyTest, StatisticTextsAreParsedStrictly)
{
    EXPECT_EQ(ZRLParseStatistic("12"), 12);
    EXPECT_EQ(ZRLParseStatistic("-5"), -5);
    EXPECT_EQ(ZRLParseStatistic("0"), 0);
    EXPECT_EQ(ZRLParseStatistic("-2147483648"), -2147483648LL);
    for (const char* bad : {"12.5", "", "-", "+3", " 7", "7 ", "2147483648", "99999999999", "1e3", "0x10", "--1"})
        EXPECT_FALSE(ZRLParseStatistic(bad).has_value()) << bad;
}

// Repeated spaces between fields count as one separator, but a leading space yields an empty first
// field, which moves the later values one place on. Eleven fields are refused, one more than the
// ten statistics. The product token is the second word, and without one there is no value.
TEST(TextReplyTest, FieldsAndProductToken)
{
    EXPECT_EQ(ZRLSplitStatistics("1  2 3"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(ZRLSplitStatistics(" 1 2"), (std::vector<std::string>{"", "1", "2"}));
    EXPECT_FALSE(ZRLSplitStatistics("1 2 3 4 5 6 7 8 9 10 11").has_value());
    EXPECT_EQ(ZRLProductToken("PQ 1205"), "1205");
    EXPECT_EQ(ZRLProductToken("PQ   7 x"), "7");
    EXPECT_FALSE(ZRLProductToken("PQ").has_value());
    EXPECT_FALSE(ZRLProductToken("PQ ").has_value());
}

} // namespace
