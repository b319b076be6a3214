// Test programs carry no payload of their own: the attached data of a test
// build is a header alone, and tests open crafted data with open_attached_data_at.
#include "image/product.h"

extern "C" const uint8_t travek_attached_data[] = {0x4B, 0x41, 0x59};
extern "C" const uint64_t travek_attached_data_size = sizeof(travek_attached_data);
