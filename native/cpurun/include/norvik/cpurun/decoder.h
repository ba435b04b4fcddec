#ifndef NORVIK_CPURUN_DECODER_H
#define NORVIK_CPURUN_DECODER_H

/* The entry a decoder library exports for DecodeWithDecoder (plain C, so a decoder can be
 * written in any language that builds a shared library).
 *
 *   int norvik_decode(const char* file_path, uint64_t count,
 *                     const norvik_decode_tensor* tensors,
 *                     char* error, uint64_t error_size);
 *
 * The host backend allocates one buffer per requested tensor type and describes it in
 * tensors[i]; the decoder reads the file (a UTF-8 path) and fills every buffer with exactly
 * `bytes` bytes, row-major. It returns 0 on success; any other value is a failure, and
 * then it may write a NUL-terminated message of at most error_size bytes to `error`. The
 * buffers are discarded after a failure. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element kinds of a tensor to decode. */
enum norvik_decode_kind {
  NORVIK_DECODE_OTHER = 0,
  NORVIK_DECODE_F32 = 1,
  NORVIK_DECODE_F64 = 2,
  NORVIK_DECODE_S8 = 3,
  NORVIK_DECODE_U8 = 4,
  NORVIK_DECODE_S16 = 5,
  NORVIK_DECODE_U16 = 6,
  NORVIK_DECODE_S32 = 7,
  NORVIK_DECODE_U32 = 8,
  NORVIK_DECODE_S64 = 9,
  NORVIK_DECODE_U64 = 10,
  NORVIK_DECODE_BOOL = 11
};

typedef struct norvik_decode_tensor {
  void* data;           /* the buffer to fill */
  uint64_t bytes;       /* its size */
  int32_t kind;         /* norvik_decode_kind of the element (of the storage type when quantized) */
  uint32_t rank;        /* number of dimensions */
  const int64_t* dims;  /* the dimensions */
} norvik_decode_tensor;

#define NORVIK_DECODE_ENTRY "norvik_decode"

typedef int (*norvik_decode_fn)(const char* file_path, uint64_t count, const norvik_decode_tensor* tensors,
                                char* error, uint64_t error_size);

#ifdef __cplusplus
}
#endif

#endif
