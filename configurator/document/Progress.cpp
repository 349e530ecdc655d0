/*
 * Keeps progress steps and questions in memory instead of showing them, and lets a run be
 * cancelled by exception at a chosen step.
 */
#include "configurator/document/Progress.h"

#include "configurator/document/DocStrings.h"

void CRecordingProgress::Step(int delta, const std::string& text)
{
    ++m_steps;
    m_position += delta;
    if (m_position < 0)
        m_position = 0;
    texts.push_back(text);
    // The text is stored before the throw: with cancelAtStep 3 the third call records its text,
    // then throws.
    if (cancelAtStep != 0 && m_steps >= cancelAtStep)
        m_cancelled = true;
    if (m_cancelled)
        throw CUserException();
}

void CRecordingProgress::SetTextFormatted(int delta, const std::string& message, const std::string& insert1,
                                          const std::string& insert2)
{
    Step(delta, cfgdoc::FormatMessage2(message, insert1, insert2));
}

int CRecordingPrompts::Next(int fallback)
{
    return m_next < answers.size() ? answers[m_next++] : fallback;
}

int CRecordingPrompts::YesToAll(const std::string& caption, const std::string& text)
{
    shown.push_back({caption, text});
    return Next(IDYES);
}
