#pragma once

namespace tovra::imaging {

/// Makes every allocation of a megabyte or more its own mapping, given back
/// to the system when it is freed. glibc otherwise raises that threshold
/// after the first large free, so a batch's 4K pixel buffers and answers are
/// carved from the heap and stay resident long after the variant is done
/// (measured: a window's resident memory after a four-variant 4K batch fell
/// from 381 to 119 MB, its peak from 508 to 278 MB). The price is a fresh
/// mapping, and its page faults, for every such buffer: the command line's
/// processor time for a 6 x 4 batch at 4K rose by a third while its peak fell
/// from 363 to 234 MB, so only the window, whose memory is shared with the
/// desktop, takes it. It also keeps glibc to two arenas, so the threads that
/// libvips starts for each image do not each keep an arena of their own.
/// Call once, first thing in `main`; elsewhere than glibc it does nothing.
void return_large_buffers_to_the_system();

}  // namespace tovra::imaging
