#ifndef CDL_ASR_WAV_H
#define CDL_ASR_WAV_H
/* 16 kHz mono 16-bit PCM WAV reading for speech jobs (internal). */
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CdlWav {
  FILE* file;
  int64_t first_sample; /* byte position */
  int64_t samples;
} CdlWav;

/* Reads the header; 0, 2 (cannot open) or 3 (not 16 kHz mono 16-bit PCM, no usable data). The
 * file stays open on 0 and is closed otherwise. */
int cdl_wav_open(const char* path, CdlWav* wav);
/* n samples from sample start as floats (sample / 32768); 0, or -1 when fewer arrive. */
int cdl_wav_read(CdlWav* wav, int64_t start, float* out, int64_t n);
void cdl_wav_close(CdlWav* wav);
/* Loudness of n samples in dBFS; -120 for none or near silence. */
double cdl_dbfs(const float* samples, int64_t n);

#ifdef __cplusplus
}
#endif
#endif
