// window_shot WINDOW-ID FILE.png: saves what the X server shows of one
// window (its contents as drawn, without a frame) as a PNG. The display is
// $DISPLAY. Exit 0 saved, 1 no such window or not viewable, 2 usage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: window_shot WINDOW-ID FILE.png\n");
        return 2;
    }
    wxInitializer init;
    wxImage::AddHandler(new wxPNGHandler);
    Display* pDisplay = XOpenDisplay(nullptr);
    if (pDisplay == nullptr)
        return 1;
    const Window window = std::strtoul(argv[1], nullptr, 0);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(pDisplay, window, &attributes) == 0 ||
        attributes.map_state != IsViewable)
        return 1;
    XImage* pImage =
        XGetImage(pDisplay, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (pImage == nullptr)
        return 1;
    wxImage image(attributes.width, attributes.height);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
        {
            const unsigned long pixel = XGetPixel(pImage, x, y);
            image.SetRGB(x, y, (pixel & pImage->red_mask) >> 16, (pixel & pImage->green_mask) >> 8,
                         pixel & pImage->blue_mask);
        }
    XDestroyImage(pImage);
    XCloseDisplay(pDisplay);
    return image.SaveFile(argv[2], wxBITMAP_TYPE_PNG) ? 0 : 1;
}
