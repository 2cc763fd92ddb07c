// wavetool: a small player and recorder on the classic wave API, as every
// audio system ships one. It lists the wave devices with their
// capabilities, plays a WAV file to a wave-out device and records a wave-in
// device into a WAV file for a given time, with a progress line. It is a
// user program: run it on a thread of an emulated user process.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace wavetool {

// The command line, without the program's name:
//   list
//   play DEVICE FILE.wav
//   record DEVICE FILE.wav SECONDS
// DEVICE is a device id or a device's name (ignoring case). Plays in
// 24-bit PCM when the device takes it, else 16-bit; records 48 kHz stereo
// the same way, into a 24-bit WAV file. Text goes to `out`; a run stops
// early (resetting and closing the device) once `stop` is set. Answers 0,
// or 1 with the reason written.
int Run(const std::vector<std::string>& arguments, std::FILE* out, const std::atomic<bool>* stop = nullptr);

} // namespace wavetool
