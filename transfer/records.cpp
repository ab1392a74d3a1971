// The static records of the running file transfers.
#include "transfer/records.h"

namespace tvk {

rcv_desc_t rcv_desc{};
snd_desc_t snd_desc{};
char name_buffer[NAME_BUFFER_SIZE]{};
uint8_t file_buffer[FRAME_MAX]{};

}  // namespace tvk
