/* Locates the samples in a WAV file, reads them as floats and measures their loudness.
   cdl_wav_open walks the chunks once and records where the data starts and how many samples it
   has; cdl_wav_read seeks from there on each call, so ranges may overlap. The define must come
   before the first include to affect the width of off_t. */
#define _FILE_OFFSET_BITS 64
#include "cdl_asr_wav.h"

#include <math.h>
#include <string.h>

static uint32_t le32(const unsigned char* b) {
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static uint16_t le16(const unsigned char* b) { return (uint16_t)(b[0] | (b[1] << 8)); }

static int header(CdlWav* wav) {
  FILE* f = wav->file;
  unsigned char b[16];
  if (fread(b, 1, 12, f) != 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0)
    return 3;
  int format_seen = 0;
  for (;;) {
    if (fread(b, 1, 8, f) != 8) return 3;
    const uint32_t size = le32(b + 4);
    /* Chunks are padded to an even length, so one of 5 bytes takes up 6. */
    const uint64_t padded = (uint64_t)size + (size & 1u);
    if (memcmp(b, "fmt ", 4) == 0) {
      if (size < 16 || fread(b, 1, 16, f) != 16) return 3;
      if (le16(b) != 1 || le16(b + 2) != 1 || le32(b + 4) != 16000 || le16(b + 14) != 16) return 3;
      if (padded - 16 > 2147483647u) return 3;
      if (fseeko(f, (off_t)(padded - 16), SEEK_CUR) != 0) return 3;
      format_seen = 1;
    } else if (memcmp(b, "data", 4) == 0) {
      if (!format_seen) return 3;
      const off_t pos = ftello(f);
      if (pos < 0 || fseeko(f, 0, SEEK_END) != 0) return 3;
      const off_t length = ftello(f);
      if (length < pos) return 3;
      const int64_t available = (int64_t)(length - pos) / 2;
      wav->first_sample = (int64_t)pos;
      /* A size of 0 or FFFFFFFF, or one larger than the file holds, is replaced by what is really
         there. */
      if (size != 0 && size != 0xFFFFFFFFu && available >= (int64_t)(size / 2))
        wav->samples = (int64_t)(size / 2);
      else
        wav->samples = available;
      return 0;
    } else {
      if (padded > 2147483647u) return 3;
      if (fseeko(f, (off_t)padded, SEEK_CUR) != 0) return 3;
    }
  }
}

int cdl_wav_open(const char* path, CdlWav* wav) {
  memset(wav, 0, sizeof *wav);
  wav->file = fopen(path, "rb");
  if (wav->file == NULL) return 2;
  const int status = header(wav);
  if (status != 0) cdl_wav_close(wav);
  return status;
}

int cdl_wav_read(CdlWav* wav, int64_t start, float* out, int64_t n) {
  if (fseeko(wav->file, (off_t)(wav->first_sample + start * 2), SEEK_SET) != 0) return -1;
  unsigned char block[4096 * 2];
  int64_t done = 0;
  while (done < n) {
    int64_t want = n - done < 4096 ? n - done : 4096;
    if (fread(block, 2, (size_t)want, wav->file) != (size_t)want) return -1;
    /* Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5. */
    for (int64_t i = 0; i < want; ++i)
      out[done + i] = (float)(int16_t)le16(block + 2 * i) / 32768.0f;
    done += want;
  }
  return 0;
}

void cdl_wav_close(CdlWav* wav) {
  if (wav->file != NULL) fclose(wav->file);
  wav->file = NULL;
}

double cdl_dbfs(const float* samples, int64_t n) {
  if (n < 1) return -120.0;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += (double)samples[i] * (double)samples[i];
  const double rms = sqrt(sum / (double)n);
  /* Keeps log10 away from zero; an rms of 0.1 gives -20. */
  if (rms <= 1e-9) return -120.0;
  return 20.0 * log10(rms);
}
