// Runs a program for a test with an argument vector (never a shell): its output and error together,
// and its exit code.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/process.h"

inline std::string RunProgram(const std::vector<std::string>& argv, DWORD* code = nullptr,
                              const std::vector<std::string>& env = {"LC_ALL=C"}) {
    namespace w32 = platform::win32;
    w32::SpawnOptions o;
    o.stdOut = w32::Stdio::Pipe;
    o.stdErr = w32::Stdio::ToStdOut;
    o.extraEnv = env;
    w32::Process p;
    if (argv.empty() || !p.Spawn(w32::FindProgram(argv[0]), argv, o))
        return "<cannot start>";
    w32::UniqueFd out = p.TakeStdOut();
    std::string text;
    char buf[4096];
    long n;
    while ((n = w32::ReadPipe(out.Get(), buf, sizeof buf, 0xFFFFFFFF)) > 0) text.append(buf, size_t(n));
    p.Wait();
    DWORD c = 0;
    p.GetExitCode(&c);
    if (code)
        *code = c;
    return text;
}
