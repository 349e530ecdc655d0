// The ANSI file-open call of the common dialog library, shown with Qt. Only the fields of the
// original record (without the later extensions) exist; text is UTF-8.
#pragma once

#include "platform/com/types.h"
#include "platform/service/message_queue.h"
#include "platform/service/process.h"

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEA
{
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter; // pairs "description\0pattern\0" ending with an extra \0
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex; // 1-based; receives the filter in use at the end
    LPSTR lpstrFile;    // in: the name shown first; out: the chosen path
    DWORD nMaxFile;     // bytes of lpstrFile, terminator included
    LPSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCSTR lpTemplateName;
};
using LPOPENFILENAMEA = OPENFILENAMEA*;

// The record size that callers of the original record pass.
inline constexpr DWORD OPENFILENAME_SIZE_VERSION_400A = 76;

inline constexpr DWORD OFN_READONLY = 0x00000001;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

inline constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
inline constexpr DWORD CDERR_INITIALIZATION = 0x0002;
inline constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

#define ZRL_COMMDLG_API extern "C" __attribute__((visibility("default")))

// 1 when the user chose a file (its path is in lpstrFile), 0 on cancel or failure; the reason
// of a failure is in CommDlgExtendedError (0 after a cancel). Needs the thread that runs the
// application's Qt event loop, or the process's main thread when there is no application yet;
// then a QApplication is made for the call (QT_QPA_PLATFORM picks the platform).
// A path that does not fit nMaxFile gives FNERR_BUFFERTOOSMALL and the needed size in the
// first two bytes of lpstrFile.
ZRL_COMMDLG_API BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
// The calling thread's reason of the last failed dialog call.
ZRL_COMMDLG_API DWORD CommDlgExtendedError();
