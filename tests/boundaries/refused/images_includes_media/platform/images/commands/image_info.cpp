#include "cardformat/card_header.h"
#include "os/media/card_image.h"
