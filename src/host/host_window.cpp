#include "host/host_window.h"

namespace vantle {

HostWindow::~HostWindow() { close(); }

bool HostWindow::is_available() { return false; }

bool HostWindow::open(int, int, int, const char*, const char*, bool, bool, bool, bool, int) { return false; }

void HostWindow::close() { open_ = false; }

void HostWindow::service_events() {}

void HostWindow::present(const u8*, unsigned, unsigned) {}

void HostWindow::present(const u8* frame) { present(frame, 0, 0); }

void HostWindow::set_external_frame(const u32*, unsigned, unsigned) {}

void HostWindow::push_audio_stereo_block(const int16_t*, u64, u32) {}

void HostWindow::reset_audio() {}

bool HostWindow::drawable_size(int*, int*) { return false; }

void HostWindow::set_integer_scale(bool) {}

void HostWindow::set_scanlines(bool, int) {}

void HostWindow::set_fullscreen(int) {}

void HostWindow::set_volume(int) {}

void HostWindow::set_fps_readout(bool) {}

void HostWindow::set_view_margins(unsigned, unsigned, unsigned, unsigned) {}

int HostWindow::fast_forward_multiplier() const { return 4; }

}  // namespace vantle
