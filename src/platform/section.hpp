// Per-frame code lives together in its own code section.
#pragma once

#define VOK_FASTPATH __attribute__((section(".text.fastpath")))
