#pragma once

// How the web pages draw. Without a GPU the desktop's OpenGL is emulated on the processor
// (llvmpipe), which loads a compiler and holds as much memory as a page's renderer, and draws no
// faster than the web engine's own software drawing; on such a computer the pages and the views
// that show them draw in software instead. A choice the user made in the environment stands.
namespace WebDrawing {

// Whether this computer offers a GPU to draw with: a render node of the kernel's graphics driver
// that this user may open, and no request for software OpenGL.
bool hasGpu();

// Makes the choice; to be called before the first web page or view is made.
void chooseForThisComputer();

} // namespace WebDrawing
