#version 120
uniform float spacing;
void main() { gl_FragColor = vec4(0.0, 0.0, 0.0, mod(gl_FragCoord.y, spacing) < 2.0 ? 0.5 : 0.0); }
