/* Compiled into the shared library as C, so the public header stays valid C. */
#include "quorvelin/quorvelin_client.h"
