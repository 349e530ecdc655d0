// Speed of the configuration exports for 100,000 rows. Baselines in the same run: the same
// elements and attributes written with libxml2's streaming writer, and the same CSV lines written
// with plain stdio. Each benchmark reports our time, the baseline's and their ratio.
#include "configurator/document/CsvFile.h"
#include "configurator/document/XmlData.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <benchmark/benchmark.h>

#include <libxml/xmlwriter.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Shared by the row builder and all four writers, so both sides of a comparison write the same
// number of rows.
constexpr int kRows = 100000;

using Clock = std::chrono::steady_clock;

// libxml2 takes its strings as unsigned bytes in UTF-8. Only the pointer type changes here;
// nothing is copied or converted.
const xmlChar* X(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

double Seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The process ID keeps parallel runs apart: process 4242 writes zrl-exchange-bench-4242-ours.xml.
std::filesystem::path TempFile(const char* name)
{
    return std::filesystem::temp_directory_path() /
           (std::string("zrl-exchange-bench-") + std::to_string(::getpid()) + name);
}

// Data items: ID, ParentID, Name, Sequence, Address, ModbusType, Enabled, Scale, Comment, ConversionID.
struct Rows
{
    Rows()
    {
        // One flat array, row after row: column 7 of row 3 is element 37. It gets its full size
        // first, so the row pointers taken below stay valid.
        values.resize(static_cast<std::size_t>(kRows) * kColumns);
        names.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            VARIANT* row = &values[static_cast<std::size_t>(i) * kColumns];
            for (int c = 0; c < kColumns; ++c)
                VariantInit(&row[c]);
            names.push_back("Tag" + std::to_string(i));
            Set(row[0], VT_I4, 1000 + i);
            Set(row[1], VT_I4, 100);
            row[2].vt = VT_BSTR;
            // Widens the name byte by byte, which is correct because the names are plain ASCII.
            // The variant owns the new string until VariantClear frees it.
            row[2].bstrVal = zrl::AllocBstr(std::u16string(names.back().begin(), names.back().end()));
            Set(row[3], VT_I4, i);
            // Stays within 16 bits: row 65536 starts again at 0, and the last row, 99999, gets
            // 34463.
            Set(row[4], VT_I4, i % 65536);
            row[5].vt = VT_I2;
            row[5].iVal = static_cast<SHORT>(i % 4);
            row[6].vt = VT_BOOL;
            row[6].boolVal = (i % 2) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            row[7].vt = VT_R8;
            // Quarters are exact in binary, so the decimal text stays short: row 3 gives 0.75.
            row[7].dblVal = i * 0.25;
            row[8].vt = VT_BSTR;
            // The quotes and the comma are there to make both formats do their escaping work on
            // every row.
            row[8].bstrVal = zrl::AllocBstr(u"line \"A\", cell 7");
            // Every tenth row refers to 105 and the others hold 0, which the XML baseline treats
            // as no reference.
            Set(row[9], VT_I4, (i % 10) == 0 ? 105 : 0);
        }
    }
    // Frees the strings of columns 2 and 8; for the numeric columns VariantClear only resets the
    // type.
    ~Rows()
    {
        for (auto& v : values)
            VariantClear(&v);
    }
    // Fills lVal, so it suits VT_I4 only; the columns of other types are set by hand above.
    static void Set(VARIANT& v, VARTYPE vt, LONG n)
    {
        v.vt = vt;
        v.lVal = n;
    }
    const VARIANT* Row(int i) const { return &values[static_cast<std::size_t>(i) * kColumns]; }

    static constexpr int kColumns = 10;
    std::vector<VARIANT> values;
    std::vector<std::string> names;
};

// The rows are built on the first call and shared read-only afterwards; Compare makes that call
// before it starts a clock.
const Rows& TheRows()
{
    static const Rows rows;
    return rows;
}

// The columns must stand in the order of the variants in Rows, since AddRow gets a bare pointer to
// the first one and no names with it.
cfgdoc::XmlTable ItemTable()
{
    using namespace cfgdoc;
    auto col = [](const char* name, VARTYPE vt, int role, const char* ref = "") {
        XmlColumn c;
        c.name = name;
        c.type = vt;
        c.role = role;
        c.referencedTable = ref;
        return c;
    };
    return XmlTable{"DataItems1",
                    kKindItem,
                    false,
                    {col("ID", VT_I4, kRoleId), col("ParentID", VT_I4, kRoleParent), col("Name", VT_BSTR, kRolePlain),
                     col("Sequence", VT_I4, kRoleSequence), col("Address", VT_I4, kRolePlain),
                     col("ModbusType", VT_I2, kRolePlain), col("Enabled", VT_BOOL, kRolePlain),
                     col("Scale", VT_R8, kRolePlain), col("Comment", VT_BSTR, kRolePlain),
                     col("ConversionID", VT_I4, kRoleReference, "Conversions")},
                    {}};
}

// The rows go under a single Devices element, and Save comes last, so the measured time covers
// building the content as well as writing the file.
void WriteXmlOurs(const std::filesystem::path& file)
{
    const Rows& rows = TheRows();
    const cfgdoc::XmlTable table = ItemTable();
    cfgdoc::XmlDataWriter writer;
    writer.Begin(cfgdoc::XmlVersionInfo{"ZRL", "Tarnwick", "1.0", "2004-03-05T14:07:09"});
    zrl::xml::Node device = writer.Root().AppendElement("Devices");
    device.AppendText("Dev1");
    for (int i = 0; i < kRows; ++i)
        writer.AddRow(device, table, rows.Row(i), rows.names[static_cast<std::size_t>(i)]);
    writer.Save(file);
}

// Writes straight to the file as it goes. ID, ParentID and Sequence don't appear as attributes.
void WriteXmlBaseline(const std::filesystem::path& file)
{
    const Rows& rows = TheRows();
    xmlTextWriterPtr w = xmlNewTextWriterFilename(file.c_str(), 0);
    xmlTextWriterStartDocument(w, "1.0", nullptr, nullptr);
    xmlTextWriterStartElement(w, X("Configuration"));
    xmlTextWriterStartElement(w, X("info"));
    xmlTextWriterEndElement(w);
    xmlTextWriterStartElement(w, X("Devices"));
    xmlTextWriterWriteString(w, X("Dev1"));
    char buffer[64];
    for (int i = 0; i < kRows; ++i) {
        const VARIANT* r = rows.Row(i);
        const std::string& name = rows.names[static_cast<std::size_t>(i)];
        xmlTextWriterStartElement(w, X("DataItems1"));
        xmlTextWriterWriteAttribute(w, X("DataItems1_Name"), X(name.c_str()));
        std::snprintf(buffer, sizeof buffer, "%d", r[4].lVal);
        xmlTextWriterWriteAttribute(w, X("DataItems1_Address"), X(buffer));
        std::snprintf(buffer, sizeof buffer, "%d", r[5].iVal);
        xmlTextWriterWriteAttribute(w, X("DataItems1_ModbusType"), X(buffer));
        // VARIANT_TRUE is -1, so the flag is mapped to 1 or 0 instead of being printed as a
        // number.
        xmlTextWriterWriteAttribute(w, X("DataItems1_Enabled"), X(r[6].boolVal ? "1" : "0"));
        std::snprintf(buffer, sizeof buffer, "%.15g", r[7].dblVal);
        xmlTextWriterWriteAttribute(w, X("DataItems1_Scale"), X(buffer));
        xmlTextWriterWriteAttribute(w, X("DataItems1_Comment"), X("line \"A\", cell 7"));
        // Row 10 gets the attribute with the value Conversions_105; row 11 has a zero and gets no
        // attribute at all.
        if (r[9].lVal != 0) {
            std::snprintf(buffer, sizeof buffer, "Conversions_%d", r[9].lVal);
            xmlTextWriterWriteAttribute(w, X("DataItems1_ConversionID"), X(buffer));
        }
        xmlTextWriterWriteString(w, X(name.c_str()));
        xmlTextWriterEndElement(w);
    }
    // Closes the elements still open, Devices and Configuration. Freeing the writer then flushes
    // its buffer and closes the file, so it belongs to the measured work.
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
}

// Describes the columns of Rows to the CSV writer. Count, names and types must agree with each
// other and with the order in which Rows fills its variants.
class ItemCsv : public CCsvFile
{
public:
    int GetColumnCount() const override { return Rows::kColumns; }
    std::vector<std::string> GetColumnNames() const override
    {
        return {"ID",         "ParentID", "Name",  "Sequence", "Address",
                "ModbusType", "Enabled",  "Scale", "Comment",  "ConversionID"};
    }
    std::vector<VARTYPE> GetColumnTypes() const override
    {
        return {VT_I4, VT_I4, VT_BSTR, VT_I4, VT_I4, VT_I2, VT_BOOL, VT_R8, VT_BSTR, VT_I4};
    }
};

void WriteCsvOurs(const std::filesystem::path& file)
{
    const Rows& rows = TheRows();
    // Each iteration then starts without the file the one before it left.
    std::filesystem::remove(file);
    ItemCsv csv;
    csv.Open(file.string(), CsvOpen::ReadWrite);
    // One record serves all rows. VariantCopy clears its target first, so the strings of the
    // previous row are freed, not leaked.
    CsvRecord record(Rows::kColumns);
    for (int i = 0; i < kRows; ++i) {
        const VARIANT* r = rows.Row(i);
        for (int c = 0; c < Rows::kColumns; ++c)
            VariantCopy(&record[static_cast<std::size_t>(c)], &r[c]);
        csv.WriteRecord(record);
    }
    csv.Close();
}

void WriteCsvBaseline(const std::filesystem::path& file)
{
    const Rows& rows = TheRows();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("\"ID\",\"ParentID\",\"Name\",\"Sequence\",\"Address\",\"ModbusType\",\"Enabled\",\"Scale\","
               "\"Comment\",\"ConversionID\"\n",
               f);
    for (int i = 0; i < kRows; ++i) {
        const VARIANT* r = rows.Row(i);
        // Quotes inside the comment are doubled, as CSV requires. Row 3 becomes
        // 1003,100,"Tag3",3,3,3,1,0.75,"line ""A"", cell 7",0.
        std::fprintf(f, "%d,%d,\"%s\",%d,%d,%d,%d,%.15g,\"line \"\"A\"\", cell 7\",%d\n", r[0].lVal, r[1].lVal,
                     rows.names[static_cast<std::size_t>(i)].c_str(), r[3].lVal, r[4].lVal, r[5].iVal,
                     r[6].boolVal ? 1 : 0, r[7].dblVal, r[9].lVal);
    }
    std::fclose(f);
}

void Compare(benchmark::State& state, void (*ours)(const std::filesystem::path&),
             void (*baseline)(const std::filesystem::path&), const char* suffix)
{
    // Called for its effect alone: it builds the rows now, so the first writer timed doesn't bear
    // that cost.
    TheRows();
    const auto oursFile = TempFile((std::string("-ours") + suffix).c_str());
    const auto baseFile = TempFile((std::string("-base") + suffix).c_str());
    double oursTotal = 0;
    double baseTotal = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ours(oursFile);
        const double o = Seconds(start);
        start = Clock::now();
        baseline(baseFile);
        const double b = Seconds(start);
        oursTotal += o;
        baseTotal += b;
        // Only our time is reported as the iteration's time; the baseline shows up in the counters
        // alone.
        state.SetIterationTime(o);
    }
    const double n = static_cast<double>(state.iterations());
    // Seconds to mean milliseconds: 2.5 s over five iterations gives 500.
    state.counters["ours_ms"] = oursTotal / n * 1000;
    state.counters["baseline_ms"] = baseTotal / n * 1000;
    state.counters["ratio"] = oursTotal / baseTotal;
    std::filesystem::remove(oursFile);
    std::filesystem::remove(baseFile);
}

void BM_XmlExport(benchmark::State& state)
{
    Compare(state, WriteXmlOurs, WriteXmlBaseline, ".xml");
}
// UseManualTime makes the library use the time Compare sets; otherwise the figure would include
// the baseline too.
BENCHMARK(BM_XmlExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CsvExport(benchmark::State& state)
{
    Compare(state, WriteCsvOurs, WriteCsvBaseline, ".csv");
}
BENCHMARK(BM_CsvExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
