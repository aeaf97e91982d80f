/*
 * Draws one frame through Dear ImGui's SDL renderer back end and reads the pixels back, then
 * drives the mouse block of the compatibility layer. ImguiTestFrame supplies the context, the
 * renderer and the pixels, so each test builds one before it touches ImGui.
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include "host/imgui_compat.h"
#include "support/imgui_test_frame.h"

namespace vantle {
namespace {

TEST(ImguiSdlRenderer, DrawsClippedAndRestoresTheRenderer) {
    test::ImguiTestFrame frame(64, 48);
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(ImGui_ImplSDLRenderer_Init(frame.renderer())) << "a second back end on the same context";
    const SDL_Rect host_clip{1, 2, 30, 20};
    SDL_RenderSetClipRect(frame.renderer(), &host_clip);
    frame.run([] {
        ImDrawList* dl = ImGui::GetBackgroundDrawList();
        dl->PushClipRect(ImVec2(10, 10), ImVec2(20, 20));
        dl->AddRectFilled(ImVec2(0, 0), ImVec2(64, 48), IM_COL32(255, 0, 0, 255));
        dl->PopClipRect();
    });
    SDL_SetRenderDrawColor(frame.renderer(), 0, 0, 0, 255);
    SDL_RenderSetClipRect(frame.renderer(), nullptr);
    SDL_RenderClear(frame.renderer());
    SDL_RenderSetClipRect(frame.renderer(), &host_clip);
    ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
    SDL_RenderPresent(frame.renderer());
    const u32* px = frame.pixels();
    const u32 stride = frame.stride_words();
    // The red rectangle covers the whole target, so only the clips decide. Pixel (15, 15) lies in
    // both of them; (5, 5) lies inside the host's clip (x 1 to 30, y 2 to 21) but outside the
    // command's (10 to 19), so black there shows that the command's own clip was applied.
    EXPECT_EQ(px[15 * stride + 15], 0xFFFF0000u) << "inside the command's clip";
    EXPECT_EQ(px[5 * stride + 5] & 0xFFFFFFu, 0u) << "outside it";
    SDL_Rect after{};
    SDL_RenderGetClipRect(frame.renderer(), &after);
    EXPECT_TRUE(SDL_RenderIsClipEnabled(frame.renderer()));
    EXPECT_EQ(after.x, 1);
    EXPECT_EQ(after.w, 30) << "the host's clip rectangle comes back";
}

TEST(ImguiCompat, ClearInputMouseHoldsTheMouseOffUntilButtonsAreUp) {
    test::ImguiTestFrame frame(64, 48);
    ImGuiIO& io = ImGui::GetIO();
    io.MouseDown[0] = true;
    imgui_compat::clear_input_mouse();
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouse);
    // The argument tells whether a button is still down; the flag set by the clear goes only on a
    // call with false.
    imgui_compat::end_mouse_block(true);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouse) << "a button is still held";
    imgui_compat::end_mouse_block(false);
    EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouse);
}

}  // namespace
}  // namespace vantle
