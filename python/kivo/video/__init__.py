"""Video quality: frames of two videos compared plane by plane (PSNR and SSIM as codec engineers report them).

``kivo.video.open(path, ...)`` reads ``.y4m``, raw ``.yuv`` (given its size and pixel format) and, with PyAV,
other containers, frame by frame, as planar NumPy arrays of the stored samples.
"""

from ._readers import PIXEL_FORMATS, Y4M_COLOUR_SPACES, Video, VideoError, VideoFormat, open

__all__ = ["open", "Video", "VideoFormat", "VideoError", "PIXEL_FORMATS", "Y4M_COLOUR_SPACES"]
