#version 120
// The overlay quad: its corners arrive as (+-1, +-1) and are already clip-space
// positions, so the scene's projection and modelview are bypassed. z = 0 puts the
// quad at window depth 0.5, which the demo's perspective (near 0.1) gives to points
// about 0.2 units in front of the eye; no scene draws that near, so the depth test
// never hides the overlay.
void main()
{
    gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0);
}
