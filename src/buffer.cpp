// The per-thread message buffer and the library's load-time initialiser.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal.h"

namespace quor::detail {

int cached_pid = 0;

namespace {

pthread_key_t tls_data_key;
// Set only when the key exists: a failed pthread_key_create leaves the key
// undefined, and no request may use it then.
bool tls_key_created = false;

constexpr const char *kBufferGet = "quor_tls_data_buffer_get";

// Small requests get a block large enough for most messages at once; larger
// ones are taken as they are. The threshold is not the default size itself.
uint32_t effective_size(uint32_t size) {
  return size <= kSmallRequestLimit ? kDefaultBlockSize : size;
}

void log_alloc_failure() {
  int err = errno;
  char text[kErrorTextSize];
  log_add(kLogError, "<%s> malloc failed, errno = %d(%s)", kBufferGet, err, error_text(err, text));
}

__attribute__((constructor)) void library_init() {
  int rc = pthread_key_create(&tls_data_key, quor_tls_data_destructor);
  if (rc != 0) {
    int err = errno;
    char text[kErrorTextSize];
    log_add(kLogError, "<%s> pthread_key_create failed, rc = %d, errno = %d(%s)", "_init", rc, err,
            error_text(err, text));
  } else {
    tls_key_created = true;
  }
  cached_pid = getpid();
}

// Nothing to undo at unload: live threads keep their blocks.
__attribute__((destructor)) void library_fini() {}

}  // namespace

quor_tls_data_t *quor_tls_data_current() {
  if (!tls_key_created) return nullptr;
  return static_cast<quor_tls_data_t *>(pthread_getspecific(tls_data_key));
}

void *quor_tls_data_buffer_get(uint32_t size) {
  if (size == 0) {
    log_add(kLogError, "<%s> incoming length is 0 !!!", kBufferGet);
    return nullptr;
  }
  if (!tls_key_created) return nullptr;

  auto *record = static_cast<quor_tls_data_t *>(pthread_getspecific(tls_data_key));
  if (record == nullptr) {
    record = static_cast<quor_tls_data_t *>(malloc(sizeof *record));
    if (record == nullptr) {
      log_alloc_failure();
      return nullptr;
    }
    record->capacity = 0;
    record->data = nullptr;
    int rc = pthread_setspecific(tls_data_key, record);
    if (rc != 0) {
      int err = errno;
      free(record);
      char text[kErrorTextSize];
      log_add(kLogError, "<%s> pthread_setspecific failed, rc = %d, errno = %d(%s)", kBufferGet, rc,
              err, error_text(err, text));
      return nullptr;
    }
  }

  uint32_t wanted = effective_size(size);
  if (record->capacity >= wanted) return record->data;

  void *grown = realloc(record->data, wanted);
  if (grown == nullptr) {
    log_alloc_failure();
    return nullptr;
  }
  record->data = grown;
  record->capacity = wanted;
  return grown;
}

void quor_tls_data_destructor(void *ptr) {
  auto *record = static_cast<quor_tls_data_t *>(ptr);
  if (record == nullptr) {
    log_add(kLogError, "<%s> incoming ptr is NULL, pid = %d", "quor_tls_data_destructor", cached_pid);
    return;
  }
  free(record->data);
  free(record);
}

}  // namespace quor::detail
