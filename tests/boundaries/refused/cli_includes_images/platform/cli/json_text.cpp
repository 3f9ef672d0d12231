#include "images/output/image_report.h"
