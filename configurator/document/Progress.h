// Progress of long operations and the questions they ask, as small interfaces: the document and
// the exchange classes use them, the Qt dialogs implement them, tests record them.
#pragma once

#include "configurator/data/DataTypes.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

struct ProgressDlgParams
{
    void* parent = nullptr; // owner window; none: the application's main window
    int range = 0;          // upper end of the bar; 0 or less hides it
    unsigned templateId = 24604;
    unsigned caption = 0;      // string id
    unsigned animation = 0;    // 0: none
    int showDelay = 1000;      // ms from construction before the dialog may appear
    int minimumDisplay = 1000; // ms the dialog stays up once it appeared
    int kind = 0;              // operation kind; the document words its step texts by it

    void SetDefaults() { *this = ProgressDlgParams{}; }
    void Set(int range_, unsigned caption_, unsigned animation_, int kind_, void* parent_, int showDelay_,
             int minimumDisplay_, unsigned templateId_)
    {
        range = range_;
        caption = caption_;
        animation = animation_;
        kind = kind_;
        parent = parent_;
        showDelay = showDelay_;
        minimumDisplay = minimumDisplay_;
        templateId = templateId_;
    }
    void CopyFrom(const ProgressDlgParams& other) { *this = other; }
};

class IProgress
{
public:
    virtual ~IProgress() = default;
    // Copies the parameters; the position and the cancelled flag go back to 0.
    virtual void SetParams(const ProgressDlgParams& params) = 0;
    virtual const ProgressDlgParams& Params() const = 0;
    // One step: the position grows by delta (never below 0) and the text is shown. Throws
    // CUserException once the user has cancelled.
    virtual void Step(int delta, const std::string& text) = 0;
    // The string's %1 and %2 replaced by the inserts, then Step.
    virtual void SetTextFormatted(int delta, const std::string& message, const std::string& insert1,
                                  const std::string& insert2) = 0;
    virtual void Close() = 0;
    virtual int Position() const = 0;
};

// Progress that shows nothing; what it was told stays readable, and it can be told to cancel at
// a given step (tests, batch runs).
class CRecordingProgress : public IProgress
{
public:
    void SetParams(const ProgressDlgParams& params) override
    {
        m_params = params;
        m_position = 0;
        m_cancelled = false;
    }
    const ProgressDlgParams& Params() const override { return m_params; }
    void Step(int delta, const std::string& text) override;
    void SetTextFormatted(int delta, const std::string& message, const std::string& insert1,
                          const std::string& insert2) override;
    void Close() override { m_closed = true; }
    int Position() const override { return m_position; }

    // The step number (from 1) at which Step throws as if Cancel had been pressed; 0: never.
    int cancelAtStep = 0;
    std::vector<std::string> texts;
    bool Closed() const { return m_closed; }

private:
    ProgressDlgParams m_params;
    int m_position = 0;
    int m_steps = 0;
    bool m_cancelled = false;
    bool m_closed = false;
};

// The Yes to all answer (the other answers are the message boxes' IDYES, IDNO, IDCANCEL).
inline constexpr int IDYESTOALL = 4;

// The Yes / Yes to all / No question of long operations (message boxes go through the data
// layer's prompts).
class IPrompts
{
public:
    virtual ~IPrompts() = default;
    // Yes (6), Yes to all (4), No (7), or 2 when the box was closed.
    virtual int YesToAll(const std::string& caption, const std::string& text) = 0;
};

// Prompts that answer from a script and remember what they were shown (tests, batch runs).
class CRecordingPrompts : public IPrompts
{
public:
    struct Shown
    {
        std::string caption;
        std::string text;
    };
    int YesToAll(const std::string& caption, const std::string& text) override;

    // Answers given in turn; IDYES when they run out.
    std::vector<int> answers;
    std::vector<Shown> shown;

private:
    int Next(int fallback);
    std::size_t m_next = 0;
};
