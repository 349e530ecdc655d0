// sensor-sim: runs simulated sensors until SIGINT or SIGTERM and prints what they receive.
// Lines on standard input send event messages (see Usage).

#include "platform/net/errors.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zrl::test::SensorSimulator;

// Keep this text in step with ParseArguments, Apply and HandleInput, since nothing ties them
// together. The Modbus default of 502 is set in ParseArguments; Options itself defaults to 0, a
// free port.
constexpr const char* kUsage = R"(usage: sensor-sim [device options]... [--address ADDR [device options]...]...

Each --address starts a new device (without one, a single device on 127.0.0.2).
Device options:
  --modbus-port PORT        Modbus/TCP port (default 502; 0 picks a free one)
  --text-port PORT          text-command port (default 3246; 0 picks a free one)
  --no-modbus, --no-text    leave an endpoint out
  --registers N             holding and input registers (default 1000)
  --coils N                 coils and discrete inputs (default 1000)
  --register I=V            holding register I (zero-based wire address) := V
  --input-register I=V      input register I := V
  --coil I=0|1              coil I
  --input I=0|1             discrete input I
  --stat L=V                statistic letter L (t m c f q i n x a b) := V
  --product N               product number

Standard input, one command a line:
  event [DEVICE] TEXT       send "MESSAGE: Event ... PARAM: TEXT" to the device's "#FSA" target
                            (DEVICE: index from 0, default 0)
  event-to ADDR:PORT TEXT   send it from device 0 to the given event port
  quit                      stop
)";

// Held for one whole line at a time: the logging callbacks print from the endpoint threads of
// several devices while the main thread prints its own messages.
std::mutex print_mutex;

void Print(const std::string& line)
{
    // std::endl flushes under the lock, so a program reading the output through a pipe sees each
    // line at once.
    std::lock_guard lock(print_mutex);
    std::cout << line << std::endl;
}

// Escapes control characters so that a logged command stays on one output line: "#Ii" followed by
// a CR is shown as #Ii\r. Bytes from 0x20 up pass through unchanged.
std::string Visible(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // The cast matters where char is signed: a byte such as 0xE9 would otherwise be negative,
        // compare below 0x20 and be escaped.
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else
            out += c;
    }
    return out;
}

// Accepts a decimal integer with an optional minus sign and nothing else. Blanks, a plus sign, an
// empty string and values outside the range of int all throw.
int ParseInt(const std::string& text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use and still reports success, so "12x"
    // yields 12 with end at the x. Comparing end with the end of the text is what rejects it.
    if (error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("not a number: " + text);
    return value;
}

// Splits at the first equals sign, so "10=500" gives {10, 500}, while "1=2=3" throws because "2=3"
// is not a number.
std::pair<int, int> ParsePair(const std::string& text)
{
    const auto equals = text.find('=');
    if (equals == std::string::npos)
        throw std::invalid_argument("expected I=V: " + text);
    return {ParseInt(text.substr(0, equals)), ParseInt(text.substr(equals + 1))};
}

// What the command line says about one device, kept until main builds the simulator from it.
struct DeviceSetup
{
    SensorSimulator::Options options;
    std::vector<std::string> settings; // "--option value" pairs applied after construction
};

// Carries out one stored setting on a constructed device. ParseArguments stores only the option
// names tested here, so the chain needs no final else; a new setting has to be added in both
// places.
void Apply(SensorSimulator& device, const std::string& option, const std::string& value)
{
    if (option == "--register") {
        const auto [index, v] = ParsePair(value);
        device.SetHoldingRegister(index, static_cast<std::uint16_t>(v));
    } else if (option == "--input-register") {
        const auto [index, v] = ParsePair(value);
        device.SetInputRegister(index, static_cast<std::uint16_t>(v));
    } else if (option == "--coil") {
        const auto [index, v] = ParsePair(value);
        device.SetCoil(index, v != 0);
    } else if (option == "--input") {
        const auto [index, v] = ParsePair(value);
        device.SetDiscreteInput(index, v != 0);
    } else if (option == "--stat") {
        // "t=25" sets statistic t to "25". The minimum of three characters means that an empty
        // value is refused.
        if (value.size() < 3 || value[1] != '=')
            throw std::invalid_argument("expected L=V: " + value);
        device.SetStatistic(value[0], value.substr(2));
    } else if (option == "--product") {
        device.SetProductNumber(value);
    }
}

std::vector<DeviceSetup> ParseArguments(int argc, char** argv)
{
    std::vector<DeviceSetup> devices;
    auto current = [&]() -> DeviceSetup& {
        if (devices.empty()) {
            devices.emplace_back();
            devices.back().options.modbus_port = 502;
        }
        return devices.back();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        // The options without a value must be handled before the check below, which expects every
        // remaining option to be followed by one.
        if (option == "--no-modbus") {
            current().options.modbus = false;
            continue;
        }
        if (option == "--no-text") {
            current().options.text = false;
            continue;
        }
        if (i + 1 >= argc)
            throw std::invalid_argument("missing value after " + option);
        const std::string value = argv[++i];
        if (option == "--address") {
            devices.emplace_back();
            devices.back().options.address = value;
            devices.back().options.modbus_port = 502;
        } else if (option == "--modbus-port")
            current().options.modbus_port = static_cast<std::uint16_t>(ParseInt(value));
        else if (option == "--text-port")
            current().options.text_port = static_cast<std::uint16_t>(ParseInt(value));
        else if (option == "--registers")
            current().options.holding_registers = current().options.input_registers = ParseInt(value);
        else if (option == "--coils")
            current().options.coils = current().options.discrete_inputs = ParseInt(value);
        else if (option == "--register" || option == "--input-register" || option == "--coil" || option == "--input" ||
                 option == "--stat" || option == "--product") {
            // Stored instead of applied because the simulator doesn't exist yet. It also makes the
            // order irrelevant: "--register 1500=7 --registers 2000" works, as the size is known
            // before the register is set.
            current().settings.push_back(option);
            current().settings.push_back(value);
        } else
            throw std::invalid_argument("unknown option " + option);
    }
    // Guarantees at least one device even for an empty command line; HandleInput relies on that
    // when it uses devices[0].
    current();
    return devices;
}

// Runs on a device's Modbus thread. The line is assembled first and printed in one call so that
// output from other threads can't split it.
void Describe(const std::string& device, const zrl::test::ModbusRequest& request)
{
    std::ostringstream line;
    // The int casts are needed because a stream writes a std::uint8_t as a character, not as a
    // number.
    line << "[" << device << " modbus] from " << zrl::net::FormatEndpoint(request.peer)
         << " tid=" << request.transaction_id << " unit=" << int(request.unit_id) << " fc=" << int(request.function)
         << " address=" << request.address << " count=" << request.count;
    if (request.function == 5 || request.function == 6)
        line << " value=0x" << std::hex << request.value << std::dec;
    line << " raw=";
    for (std::uint8_t byte : request.raw) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        line << hex;
    }
    Print(line.str());
}

// Runs one line of standard input on the main thread. Sending an event blocks the main loop, so a
// signal that arrives meanwhile takes effect afterwards.
void HandleInput(const std::string& line, std::vector<std::unique_ptr<SensorSimulator>>& devices, bool& quit)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word.empty())
        return;
    if (word == "quit") {
        quit = true;
        return;
    }
    std::string rest;
    std::getline(in >> std::ws, rest);
    int result = 0;
    if (word == "event") {
        std::size_t index = 0;
        const auto blank = rest.find(' ');
        // The first word is a device index only if it is all digits and more text follows. "1
        // hello" sends "hello" from device 1, whereas a lone "1" is sent as text from device 0.
        if (blank != std::string::npos && rest.find_first_not_of("0123456789") == blank) {
            index = static_cast<std::size_t>(ParseInt(rest.substr(0, blank)));
            rest.erase(0, blank + 1);
        }
        if (index >= devices.size()) {
            Print("no device " + std::to_string(index));
            return;
        }
        result = devices[index]->SendEvent(SensorSimulator::EventMessage(rest));
    } else if (word == "event-to") {
        const auto blank = rest.find(' ');
        // With no blank, substr takes the whole rest as the endpoint and the event text is empty.
        const auto target = zrl::net::ParseEndpoint(rest.substr(0, blank));
        if (!target) {
            Print("expected ADDR:PORT");
            return;
        }
        const std::string text = blank == std::string::npos ? "" : rest.substr(blank + 1);
        result = devices[0]->SendEvent(*target, SensorSimulator::EventMessage(text));
    } else {
        Print("unknown command: " + word);
        return;
    }
    Print(result == 0 ? "event sent" : "event not sent: " + zrl::net::ErrorText(result));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<DeviceSetup> setups;
    try {
        setups = ParseArguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "sensor-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }

    // Signals are taken through a signalfd, so every thread must block them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Has to happen before any device starts, because new threads inherit the signal mask of the
    // thread that creates them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("sensor-sim: signalfd");
        return 1;
    }

    std::vector<std::unique_ptr<SensorSimulator>> devices;
    try {
        for (DeviceSetup& setup : setups) {
            // Captured by value below, since the callbacks run on the endpoint threads long after
            // this iteration has ended.
            const std::string name = setup.options.address;
            setup.options.on_modbus_request = [name](const zrl::test::ModbusRequest& r) { Describe(name, r); };
            setup.options.on_text_command = [name](const zrl::test::TextCommand& c) {
                Print("[" + name + " text] from " + zrl::net::FormatEndpoint(c.peer) + " \"" + Visible(c.text) + "\"");
            };
            auto device = std::make_unique<SensorSimulator>(setup.options);
            // The settings list alternates option and value. Applying it before Start means that
            // the first client already sees the configured data.
            for (std::size_t i = 0; i + 1 < setup.settings.size(); i += 2)
                Apply(*device, setup.settings[i], setup.settings[i + 1]);
            device->Start();
            // Printed before push_back, so devices.size() is the index that the "event" command
            // expects. The ports are read after Start, which turns a configured 0 into the port
            // actually bound.
            Print("device " + std::to_string(devices.size()) + " on " + device->Address() +
                  (setup.options.modbus ? ": modbus port " + std::to_string(device->ModbusPort()) : std::string(":")) +
                  (setup.options.text ? ", text port " + std::to_string(device->TextPort()) : std::string()));
            devices.push_back(std::move(device));
        }
    } catch (const std::exception& e) {
        // A malformed or out-of-range setting such as "--register 5" surfaces here, not in
        // ParseArguments, and so exits with 1 and no usage text. Devices already started are
        // stopped by their destructors.
        std::cerr << "sensor-sim: " << e.what() << "\n";
        return 1;
    }

    bool quit = false;
    bool read_input = true;
    std::string pending;
    while (!quit) {
        // poll ignores a negative descriptor. After end of input this keeps the closed standard
        // input from waking the loop over and over, and the devices run on until a signal.
        pollfd entries[2] = {{signal_fd, POLLIN, 0}, {read_input ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(entries, 2, 60000) < 0)
            continue;
        if (entries[0].revents != 0)
            break;
        if (entries[1].revents != 0) {
            char buffer[1024];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                read_input = false;
                continue;
            }
            // A read may end in the middle of a line or hold several. The unfinished part waits in
            // pending for its newline, and lines after "quit" are not run.
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while (!quit && (end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Keeps a bad line from ending the simulation: "event 99999999999 x" overflows in
                // ParseInt, is reported, and the loop goes on.
                try {
                    HandleInput(line, devices, quit);
                } catch (const std::exception& e) {
                    Print(std::string("error: ") + e.what());
                }
            }
        }
    }
    // Stop joins the endpoint threads, so no request or command can be logged after "stopped".
    for (auto& device : devices)
        device->Stop();
    ::close(signal_fd);
    Print("stopped");
    return 0;
}
