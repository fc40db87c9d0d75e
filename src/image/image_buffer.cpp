#include "image/image_buffer.h"

namespace image {

ImageBuffer fileBuf;

}  // namespace image
