#include "broker/files/file_receiver.h"
