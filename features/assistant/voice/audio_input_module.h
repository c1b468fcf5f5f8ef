#pragma once

// The machine's default audio input through Qt Multimedia, in a module of its own
// (native/audio_input, "cinderlux_audio_input.so" beside the program) that dictation opens on
// its first recording: Qt Multimedia and the dozen audio libraries it brings are not loaded at
// every start. Plain C names, Qt Core types only.

class QIODevice;
class QObject;

extern "C" {

// Whether the default input takes `sampleRate` Hz mono 16-bit samples.
bool cdl_audio_input_supported(int sampleRate);

// Whether the machine has a default input at all (a microphone behind a running audio service).
bool cdl_audio_input_present();

// The default input started at `sampleRate` Hz mono 16-bit with a buffer of `bufferBytes`,
// writing what it hears into `sink`, as a child of `parent`; null when it did not start.
QObject* cdl_audio_input_start(int sampleRate, int bufferBytes, QIODevice* sink, QObject* parent);

// Stops an input cdl_audio_input_start gave; deleting it stays with the caller.
void cdl_audio_input_stop(QObject* input);
}
