#pragma once

namespace tovra::imaging {

/// Keeps glibc to its one main arena. Every thread that allocates (libvips
/// starts several per image, the window's job another) would otherwise get an
/// arena of its own, whose heaps give back only what is free at their top, so
/// freed tile and row buffers stay resident between variants. Measured on a
/// 3 x 4 batch at 4K through the command line, three runs each: peak 350-352
/// -> 219-250 MB, processor time unchanged. Call once, first thing in `main`,
/// before any thread starts; elsewhere than glibc it does nothing.
void keep_one_allocator_arena();

/// Makes every allocation of a megabyte or more its own mapping, given back
/// to the system when it is freed. glibc otherwise raises that threshold
/// after the first large free, so a batch's 4K pixel buffers and answers are
/// carved from the heap and stay resident after the variant is done. With one
/// arena, a window's 44-variant 4K batch peaked at 311-326 MB without it and
/// 260 MB with it. The price is a fresh mapping, and its page faults, for
/// every such buffer (about 0.2 s more system time per 4K variant), so only
/// the window, whose memory is shared with the desktop, takes it. Call once,
/// first thing in `main`; elsewhere than glibc it does nothing.
void return_large_buffers_to_the_system();

}  // namespace tovra::imaging
