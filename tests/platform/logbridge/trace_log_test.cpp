/*
 * Tests the trace log from the settings to the file on disk: each test configures the log, traces
 * through one or more sources and reads the result back with an XML parser. Configure comes before
 * the sources are built, and inner scopes end a source's life where a test needs a finished run.
 * The tests cover the fields and filtering of records, escaping, concurrent writers, rotation by
 * size, and what happens when the wanted file is damaged, foreign, locked or cannot be created.
 * Throughout, the log on disk has to be a complete XML document after a record is written, not
 * only once its source is gone.
 */
#include "tests/platform/logbridge/log_fixture.h"

#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <thread>

namespace zrl::logbridge::test {
namespace {

using TraceLogTest = LogTest;

TEST_F(TraceLogTest, EveryRecordLeavesAWellFormedLogWithItsFields)
{
    Configure(100);
    ORelTrace source(kSource, 1, kHresultElement, nullptr);
    EXPECT_FALSE(fs::exists(LogPath())) << "the log is created by the first record";

    for (int i = 0; i < 20; ++i) {
        const DWORD level = i % 2 == 0 ? 100 : 800;
        ASSERT_TRUE(Trace(source, level, u"message " + std::u16string(1, static_cast<char16_t>(u'a' + i)),
                          i % 3 == 0 ? "0x80004005" : nullptr, "Server/OPCComponent.cpp", 40 + i));
        // The log is parsed while the source is still alive, so the closing tag must already be in
        // place after each record and the next record must go in before it.
        const Log log = ReadLog(LogPath());
        ASSERT_TRUE(log.wellFormed) << "after record " << i;
        ASSERT_EQ(log.records.size(), static_cast<std::size_t>(i + 1));
        if (i == 0 || i == 19) {
            EXPECT_TRUE(XmllintAccepts(LogPath()));
        }
    }

    const Log log = ReadLog(LogPath());
    EXPECT_EQ(log.styleSheetInstruction, "type=\"text/xsl\" href=\"trace.xml.xsl\"");
    EXPECT_EQ(log.info.at("version"), "1.0");
    EXPECT_EQ(log.info.at("ModuleName"), "Logbridge Test");
    EXPECT_FALSE(log.info.at("ModuleVersion").empty());

    // UTC with exactly three digits of milliseconds and a closing Z; a local time or a shorter
    // fraction would not match.
    const std::regex isoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (int i = 0; i < 20; ++i) {
        const Record& r = log.records[static_cast<std::size_t>(i)];
        EXPECT_EQ(r["level"], i % 2 == 0 ? "100" : "800");
        EXPECT_TRUE(std::regex_match(r["time"], isoTime)) << r["time"];
        EXPECT_EQ(r["file"], "Server/OPCComponent.cpp");
        EXPECT_EQ(r["line"], std::to_string(40 + i));
        // The kernel's thread id is expected, not a pthread handle. It can be compared here
        // because the records were traced on this same thread.
        EXPECT_EQ(r["thread"], std::to_string(::gettid()));
        EXPECT_EQ(r["message"], "message " + std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(r["HRESULT"], i % 3 == 0 ? "0x80004005" : "");
        // A missing field also reads as an empty string, so only the count tells an element that
        // was left out from one written empty.
        EXPECT_EQ(r.fields.count("HRESULT"), i % 3 == 0 ? 1u : 0u);
    }

    // The style sheet lies beside the log under both names the viewer looks for.
    const std::string sheet = ReadFile(fs::path(ZRL_SOURCE_DIR) / "platform/logbridge/trace.xsl");
    EXPECT_EQ(ReadFile(Dir() / "trace.xml.xsl"), sheet);
    EXPECT_EQ(ReadFile(Dir() / "trace.xsl"), sheet);
}

TEST_F(TraceLogTest, LevelsBelowTheMinimumAndDisabledSourcesWriteNothing)
{
    // The minimum is inclusive: below, level 200 is written while 150 and 100 are not.
    Configure(200);
    {
        ORelTrace source(kSource, 1, kHresultElement, nullptr);
        OTraceMsg msg;
        // Once BeginTrace has refused, the message stays inert: the later calls on it return false
        // and need no check by the caller in between.
        EXPECT_FALSE(msg.BeginTrace(&source, 150, "unit.cpp", 1));
        EXPECT_FALSE(msg.SetElement("HRESULT", "0x00000001"));
        EXPECT_FALSE(msg.TraceMsg(u"filtered"));
        EXPECT_FALSE(msg.BeginTrace(nullptr, 800, "unit.cpp", 1));
        // Refused messages must not even create the file.
        EXPECT_FALSE(fs::exists(LogPath()));

        EXPECT_TRUE(Trace(source, 200, u"failure"));
        EXPECT_FALSE(Trace(source, 100, u"entry"));
        OTraceMsg once;
        ASSERT_TRUE(once.BeginTrace(&source, 700, "unit.cpp", 2));
        // An element the source did not declare is refused, yet the message itself remains usable
        // and is written by the next call.
        EXPECT_FALSE(once.SetElement("NotDeclared", "x"));
        EXPECT_TRUE(once.TraceMsg(u"stop failed"));
        EXPECT_FALSE(once.TraceMsg(u"again")) << "a message is written once";
    }
    const Log log = ReadLog(LogPath());
    // Just "failure" and "stop failed" got through; the repeated TraceMsg added no second record.
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[0]["message"], "failure");
    EXPECT_EQ(log.records[1]["message"], "stop failed");

    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(u"Enabled", 0), ERROR_SUCCESS);
    // A new source is built after the setting changed. Level 800 is far above the minimum, so only
    // the Enabled value can be what stops it.
    ORelTrace off(kSource, 0, nullptr, nullptr);
    EXPECT_FALSE(Trace(off, 800, u"off"));
    EXPECT_EQ(ReadLog(LogPath()).records.size(), 2u);
}

TEST_F(TraceLogTest, AnyTextIsEscapedIntoWellFormedXml)
{
    struct Case
    {
        std::u16string message; // wide text of the message
        std::string element;    // narrow value of the HRESULT element
        std::string file;       // narrow source file (an attribute)
        std::string expected;   // what a parser reads back from all three
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    // A parser turns a raw CR LF into LF, and raw tabs and line breaks in an attribute into
    // spaces, so the third case only survives if these are written as character references. XML
    // 1.0 forbids U+0001 and U+001F but allows U+007F, hence two replacements and one character
    // kept. In the last case U+FFFE and the lone surrogate are replaced one by one. The percent
    // signs would expose text that is used as a format string.
    const Case cases[] = {
        {u"<a href=\"x\">&amp;'</a>", "<a href=\"x\">&amp;'</a>", "<a href=\"x\">&amp;'</a>",
         "<a href=\"x\">&amp;'</a>"},
        {u"]]> %s%n%d %%", "]]> %s%n%d %%", "]]> %s%n%d %%", "]]> %s%n%d %%"},
        {u"tab\tline\ncr\r\nend", "tab\tline\ncr\r\nend", "tab\tline\ncr\r\nend", "tab\tline\ncr\r\nend"},
        {u"ctl\x01\x1F\x7F.", "ctl\x01\x1F\x7F.", "ctl\x01\x1F\x7F.", "ctl" + replacement + replacement + "\x7F."},
        {u"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {std::u16string(u"bad\xFFFE") + u'\xD800' + u"x", "bad\xFF", "bad\xC0",
         "bad" + replacement + replacement + "x"},
    };
    // Ill-formed UTF-8 of other kinds: cut short, overlong, an encoded surrogate, beyond U+10FFFF.
    const std::string badUtf8[] = {"\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};

    Configure(100);
    {
        ORelTrace source(kSource, 1, kHresultElement, nullptr);
        for (const Case& c : cases)
            ASSERT_TRUE(Trace(source, 100, c.message, c.element.c_str(), c.file.c_str()));
        // Between "<" and ">" a truncated sequence such as E2 82 is followed by a valid byte,
        // which the decoder must not swallow. The file attribute gets the same bytes with nothing
        // after them.
        for (const std::string& bad : badUtf8)
            ASSERT_TRUE(Trace(source, 100, u"bad", ("<" + bad + ">").c_str(), bad.c_str()));
    }
    EXPECT_TRUE(XmllintAccepts(LogPath()));
    const Log log = ReadLog(LogPath());
    ASSERT_TRUE(log.wellFormed);
    ASSERT_EQ(log.records.size(), std::size(cases) + std::size(badUtf8));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Record& r = log.records[i];
        std::string expectedNarrow = cases[i].expected;
        // The wide text of the last case has two bad units and an "x" behind them, the narrow ones
        // just a single bad byte, so they need their own expectation.
        if (i == std::size(cases) - 1)
            expectedNarrow = "bad" + replacement; // the narrow texts end with one bad byte
        EXPECT_EQ(r["message"], cases[i].expected) << "case " << i;
        EXPECT_EQ(r["HRESULT"], expectedNarrow) << "case " << i;
        EXPECT_EQ(r["file"], expectedNarrow) << "case " << i;
    }
    for (std::size_t i = 0; i < std::size(badUtf8); ++i) {
        // The records of the bad sequences follow those of the cases: with six cases, the first
        // bad one is record 6.
        const Record& r = log.records[std::size(cases) + i];
        EXPECT_EQ(r["HRESULT"].front(), '<');
        EXPECT_EQ(r["HRESULT"].back(), '>');
        EXPECT_NE(r["file"].find(replacement), std::string::npos);
        // find_first_not_of treats the replacement as a set of bytes. The check says that nothing
        // but replacement characters is left, without fixing how many one bad sequence produces.
        EXPECT_EQ(r["file"].find_first_not_of(replacement), std::string::npos) << "bad input " << i;
    }
}

// Messages of the form "<writer>-<sequence>".
std::map<int, std::vector<int>> SequencesByWriter(const std::vector<Record>& records)
{
    // Records are visited in file order, so each list keeps the order in which that writer's
    // records reached the log: "3-17" appends 17 to the list of writer 3.
    std::map<int, std::vector<int>> sequences;
    for (const Record& r : records) {
        const std::string text = r["message"];
        const auto dash = text.find('-');
        sequences[std::stoi(text.substr(0, dash))].push_back(std::stoi(text.substr(dash + 1)));
    }
    return sequences;
}

TEST_F(TraceLogTest, RecordsFromManyThreadsAreAllThereInTheirOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    // The limit of 64 MiB leaves ample room for 3200 short records. A rotation would move some of
    // them out of the file that is counted below.
    Configure(100, 64u * 1024u * 1024u);
    {
        ORelTrace component(kSource, 1, kHresultElement, nullptr);
        ORelTrace operations(kSource, 0, nullptr, nullptr); // a second source of the same program
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                // Even threads share one source and odd threads the other, so both the locking
                // within a source and the sharing of one file between sources are exercised.
                ORelTrace& source = t % 2 == 0 ? component : operations;
                for (int i = 0; i < kPerThread; ++i) {
                    const std::string text = std::to_string(t) + "-" + std::to_string(i);
                    const bool written = Trace(source, i % 3 == 0 ? 100 : 200, Wide(text), "0x00000000");
                    // The loop goes on after a failure, so one lost record does not hide what
                    // happens to the rest of the thread's sequence.
                    if (!written)
                        ADD_FAILURE() << "record " << text << " not written";
                }
            });
        // The threads hold references to the sources and must end before the scope destroys them.
        for (std::thread& writer : writers)
            writer.join();
    }
    EXPECT_TRUE(XmllintAccepts(LogPath()));
    const Log log = ReadLog(LogPath());
    ASSERT_TRUE(log.wellFormed);
    EXPECT_EQ(log.records.size(), static_cast<std::size_t>(kThreads * kPerThread));
    const auto sequences = SequencesByWriter(log.records);
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kThreads));
    // Each writer must show 0 to 399 without gap, repeat or swap. How the writers interleave is
    // left open.
    std::vector<int> expected(kPerThread);
    for (int i = 0; i < kPerThread; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    for (const auto& [writer, seen] : sequences)
        EXPECT_EQ(seen, expected) << "writer " << writer;
}

TEST_F(TraceLogTest, RotatesAtTheSizeLimitKeepingOneOldLog)
{
    constexpr DWORD kLimit = 2048;
    Configure(100, kLimit);
    ORelTrace source(kSource, 0, nullptr, nullptr);
    const fs::path old = Dir() / "trace.old.xml";

    int written = 0;
    // The text carries the running number, and the number rises only after a successful write, so
    // "written" is also the number of the next record.
    auto write = [&] {
        ASSERT_TRUE(Trace(source, 100, Wide("record " + std::to_string(written))));
        ++written;
    };
    auto numbers = [](const Log& log) {
        // "record " is seven characters long, so "record 12" yields 12.
        std::vector<int> seen;
        for (const Record& r : log.records)
            seen.push_back(std::stoi(r["message"].substr(7)));
        return seen;
    };

    // Writes until the first rotation shows itself; the bound of 100 ends the loop if none ever
    // comes.
    while (!fs::exists(old) && written < 100)
        write();
    ASSERT_TRUE(fs::exists(old));
    const Log firstOld = ReadLog(old);
    const Log firstNew = ReadLog(LogPath());
    ASSERT_TRUE(firstOld.wellFormed);
    ASSERT_TRUE(firstNew.wellFormed);
    // The size is checked before a record goes in: the one that would not fit starts the new log,
    // and the old one stays within the limit. If the twelfth record causes the rotation, the old
    // log holds 0 to 10 and the new one only 11.
    EXPECT_LE(fs::file_size(old), kLimit);
    EXPECT_EQ(firstNew.records.size(), 1u);
    EXPECT_EQ(firstOld.records.size() + 1, static_cast<std::size_t>(written));
    EXPECT_EQ(firstNew.info.at("ModuleName"), "Logbridge Test");
    EXPECT_TRUE(fs::exists(Dir() / "trace.xsl")) << "the old log's style sheet for the viewer";

    // The next rotation replaces the old log with the one that filled up since.
    const int firstOfSecond = written - 1;
    // The old log is replaced when its first record becomes the one that opened the second log,
    // number 11 in the example above.
    while (ReadLog(old).records.front()["message"] != "record " + std::to_string(firstOfSecond) && written < 200)
        write();
    const Log secondOld = ReadLog(old);
    ASSERT_TRUE(secondOld.wellFormed);
    ASSERT_TRUE(ReadLog(LogPath()).wellFormed);
    const std::vector<int> seen = numbers(secondOld);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), firstOfSecond);
    // The last number written, written - 1, caused this rotation and stands alone in the new log,
    // so the old one ends one earlier. With 23 records written it holds 11 to 21 and the new log
    // 22.
    EXPECT_EQ(seen.back(), written - 2);
    EXPECT_EQ(numbers(ReadLog(LogPath())), std::vector<int>{written - 1});
    EXPECT_TRUE(XmllintAccepts(old));
}

TEST_F(TraceLogTest, ThreadsRotatingTogetherKeepBothFilesWellFormed)
{
    // 1800 records against a limit of 4096 bytes force many rotations while other threads are
    // writing.
    Configure(100, 4096);
    {
        ORelTrace source(kSource, 1, kHresultElement, nullptr);
        std::vector<std::thread> writers;
        for (int t = 0; t < 6; ++t)
            writers.emplace_back([&source, t] {
                for (int i = 0; i < 300; ++i)
                    Trace(source, 200, u"rotating " + std::u16string(1, static_cast<char16_t>(u'0' + t)), "0x1");
            });
        for (std::thread& writer : writers)
            writer.join();
    }
    // Earlier logs have been replaced by now, so the number of records cannot be checked; what
    // remains is that both files are complete, within the limit and free of mixed-up texts.
    for (const fs::path& file : {LogPath(), Dir() / "trace.old.xml"}) {
        const Log log = ReadLog(file);
        ASSERT_TRUE(log.wellFormed) << file;
        EXPECT_FALSE(log.records.empty());
        for (const Record& r : log.records)
            EXPECT_EQ(r["message"].substr(0, 9), "rotating ");
        EXPECT_LE(fs::file_size(file), 4096u);
    }
}

TEST_F(TraceLogTest, ExistingLogsAreContinuedOrSetAside)
{
    Configure(100);
    {
        ORelTrace first(kSource, 0, nullptr, nullptr);
        ASSERT_TRUE(Trace(first, 100, u"first run"));
    }
    {
        // A new source finds the complete log of the first run and adds to it, rather than
        // starting over or rotating.
        ORelTrace second(kSource, 0, nullptr, nullptr);
        ASSERT_TRUE(Trace(second, 100, u"second run"));
    }
    Log log = ReadLog(LogPath());
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[1]["message"], "second run");

    // A log cut short when the program died is kept as the old log; a new one begins.
    const auto size = fs::file_size(LogPath());
    // Cutting four bytes damages the end of the closing tag, so the file is no longer a log that
    // can be continued.
    fs::resize_file(LogPath(), size - 4);
    {
        ORelTrace third(kSource, 0, nullptr, nullptr);
        ASSERT_TRUE(Trace(third, 100, u"third run"));
    }
    // The unchanged size shows that the damaged log was set aside as it was, without an attempt to
    // repair it.
    EXPECT_EQ(fs::file_size(Dir() / "trace.old.xml"), size - 4);
    log = ReadLog(LogPath());
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0]["message"], "third run");
}

TEST_F(TraceLogTest, AFileThatIsNotOursOrIsOwnedByAnotherWriterIsLeftAlone)
{
    Configure(100);
    // The fallback name carries the process id between stem and extension, such as
    // "trace.1234.xml" for process 1234.
    const fs::path beside = Dir() / ("trace." + std::to_string(::getpid()) + ".xml");

    // Not a trace log: untouched, the records go beside it.
    {
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before the source looks at the file.
        std::ofstream(LogPath()) << "precious";
    }
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        ASSERT_TRUE(Trace(source, 100, u"beside a foreign file"));
    }
    EXPECT_EQ(ReadFile(LogPath()), "precious");
    ASSERT_EQ(ReadLog(beside).records.size(), 1u);
    // Both files have to go: a fallback log left behind would be continued, and the second half
    // would then find two records instead of one.
    fs::remove(beside);
    fs::remove(LogPath());

    // Locked by another writer (another process in real life).
    const int other = ::open(LogPath().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(other, 0);
    // flock locks belong to the open file description, not to the process, so a second open of the
    // same file conflicts even from within this test.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        ASSERT_TRUE(Trace(source, 100, u"beside a locked log"));
    }
    ::close(other);
    EXPECT_EQ(fs::file_size(LogPath()), 0u);
    const Log log = ReadLog(beside);
    ASSERT_EQ(log.records.size(), 1u);
    // The instruction must name the sheet beside the fallback log, not the one of the configured
    // log.
    EXPECT_EQ(log.styleSheetInstruction, "type=\"text/xsl\" href=\"trace." + std::to_string(::getpid()) + ".xml.xsl\"");
    EXPECT_TRUE(fs::exists(fs::path(beside.string() + ".xsl")));
}

TEST_F(TraceLogTest, AnUnusableLocationMakesTracingSilentNotFatal)
{
    {
        std::ofstream(Dir() / "file") << "x";
    }
    // The parent of the wanted log is a regular file, so neither the directory nor the log can be
    // created, whatever rights the test runs with.
    Configure(100, 0, (Dir() / "file" / "trace.xml").u16string());
    ORelTrace source(kSource, 0, nullptr, nullptr);
    EXPECT_FALSE(Trace(source, 800, u"nowhere to go"));
    // A second message must fail just as quietly as the first.
    EXPECT_FALSE(Trace(source, 800, u"still nowhere"));
}

TEST_F(TraceLogTest, StyleSheetReferenceIsAnEscapedUri)
{
    // A space is not allowed in a URI and "#" would start a fragment, so they must appear as %20
    // and %23 in the instruction.
    Configure(100, 0, (Dir() / "my trace#1.xml").u16string());
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        ASSERT_TRUE(Trace(source, 100, u"x"));
    }
    const Log log = ReadLog(Dir() / "my trace#1.xml");
    EXPECT_EQ(log.styleSheetInstruction, "type=\"text/xsl\" href=\"my%20trace%231.xml.xsl\"");
    // On disk the names stay unescaped. One sheet has ".xsl" appended to the log's full name, the
    // other has it in place of ".xml".
    EXPECT_TRUE(fs::exists(Dir() / "my trace#1.xml.xsl"));
    EXPECT_TRUE(fs::exists(Dir() / "my trace#1.xsl"));
}

} // namespace
} // namespace zrl::logbridge::test
