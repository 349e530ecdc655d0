// The tracing library: trace sources (`ORelTrace`) and trace messages (`OTraceMsg`) written to one
// XML trace log per program, with the XSL style sheet that the log viewer and a browser read.
//
// A source reads its settings once, when it is constructed, from the registry key
// HKEY_LOCAL_MACHINE\<registration path>\Trace (see docs/ARCHITECTURE.md, "Tracing"). A message is
// written when its level is at least the source's minimum level. Sources that name the same log
// file share one writer.
//
//     OTraceMsg msg;
//     if (msg.BeginTrace(source, 200, __FILE__, __LINE__)) {
//         msg.SetElement("HRESULT", "0x80004005");
//         msg.TraceMsg(u"Leaving IOPCServer::AddGroup");
//     }
//
// The text of a message is written as it is: it is never taken as a format.
#pragma once

#include "platform/com/types.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zrl::logbridge {
class LogFile;
}

class ORelTrace
{
public:
    // registrationPath: the key below HKEY_LOCAL_MACHINE, e.g. "SOFTWARE\ZRL\ZRL OPC Server".
    // elementNames: the names of the elements that messages of this source may carry besides
    // their text (elementCount of them); sourceText: an optional description of the source.
    // Never throws: a source whose settings cannot be read traces with the defaults.
    ORelTrace(const char* registrationPath, int elementCount, const char* const* elementNames,
              const char* sourceText) noexcept;
    ~ORelTrace();

    ORelTrace(const ORelTrace&) = delete;
    ORelTrace& operator=(const ORelTrace&) = delete;

    // Sources are allocated through the COM task allocator, so that tests can make the
    // allocation fail; the nothrow form then answers null.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;

    // Writes the settings key of a source with its defaults (values already there are kept) and
    // records the source as belonging to this program. The module handle is not used: the
    // module is always the running program.
    static HRESULT Register(LPCWSTR registrationPath, LPCWSTR applicationName, void* module);
    // Removes the settings keys of every source that this program registered, unless another
    // program registered the same source too.
    static HRESULT Unregister(void* module);

private:
    friend class OTraceMsg;

    // Messages below this level are not written; above any 32-bit level when tracing is off.
    std::atomic<std::uint64_t> m_threshold;
    std::vector<std::string> m_elementNames;
    std::string m_sourceText;
    std::shared_ptr<zrl::logbridge::LogFile> m_log;
};

class OTraceMsg
{
public:
    OTraceMsg() noexcept;
    ~OTraceMsg();

    OTraceMsg(const OTraceMsg&) = delete;
    OTraceMsg& operator=(const OTraceMsg&) = delete;

    // True when a message of this level from this source is to be written; only then do
    // SetElement and TraceMsg do anything. Answering false takes no lock and allocates nothing.
    bool BeginTrace(ORelTrace* source, DWORD level, const char* sourceFile, int line) noexcept;
    // Sets one of the source's named elements (UTF-8); false for a name the source did not declare.
    bool SetElement(const char* name, const char* value) noexcept;
    // Writes the message with its text and ends it; true when the record reached the log.
    bool TraceMsg(LPCWSTR text) noexcept;

private:
    ORelTrace* m_source = nullptr;
    std::string m_record;              // the start tag, built by BeginTrace
    std::vector<std::string> m_values; // per declared element
    std::vector<bool> m_set;
};
